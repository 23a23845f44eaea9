/*
 * Builds the request-body schemas, plus the `Agent` and `Scope` enums, that the operation files
 * name, each from a function chaining builder calls on object(), of_type() or nullable().
 * kBuilders pairs each name with its function, and component_schema looks a name up there and
 * builds the schema anew on each call. kListed is a separate ordered set of names returned by
 * listed_schemas; it leaves out `Restart`, `Agent` and `Scope`, which component_schema still
 * resolves. Adding a schema takes a function, a kBuilders entry and, if it is to be listed, a
 * kListed name, since nothing links the two tables.
 */
#include "darezazivuv/openapi/schemas.hpp"

#include <utility>

namespace darezazivuv::openapi {

namespace {

// Passed as with_field's third argument on each field a body must carry, such as `model` in
// SetModel.
constexpr bool kRequired = true;

// The effort text `CreateSession` and `UserDefaultsBody` share.
constexpr const char* kEffortText = "Reasoning effort (`low`/`medium`/`high`/`xhigh`/`max`).";

// No CreateSession field carries kRequired and each is nullable, so the schema accepts `{}`; with
// no `session_id` that asks for a new session.
Schema create_session() {
  // Fields in the request type's order; properties come out sorted anyway.
  return object()
      .with_field("session_id", nullable("string").with_format("uuid").with_description(
                                    "Provide to reopen a known session; omitted = new session."))
      .with_field("cwd", nullable("string").with_description(
                             "Working directory; defaults to the project's path when `project_id`\n"
                             "is given."))
      .with_field("project_id", nullable("string").with_format("uuid").with_description(
                                    "Project to file the session under."))
      .with_field("skip_permissions",
                  nullable("boolean").with_description(
                      "Answer the session's permission prompts with allow instead of putting\n"
                      "them to the user. Applies to every prompt, including the ones the\n"
                      "agent CLI's own bypass mode holds back."))
      .with_field("provider",
                  nullable("string").with_description(
                      "Driver-compatible provider from the daemon's config; omitted = the\n"
                      "user default, then that driver's configured default (or the driver's\n"
                      "native login/env)."))
      .with_field("driver", nullable("string").with_description(
                                "Agent CLI driving the session: `claude` (default) or `codex`."))
      .with_field("model", nullable("string").with_description(
                               "Model for the session's turns; must be one the chosen provider "
                               "lists."))
      .with_field("effort", nullable("string").with_description(kEffortText))
      .with_description(
          "Where a new session is opened and how it is configured.\n"
          "\n"
          "`skip_permissions`, `provider`, `driver`, `model` and `effort` are all\n"
          "optional in the same way: omitting one falls through to the caller's\n"
          "stored defaults (`GET /api/v1/me/defaults`) and then to the daemon's\n"
          "provider config. Naming one here settles it for this session only and\n"
          "never writes it back — a one-off choice is not a preference.");
}

// Each field is nullable and none required, and the texts give each setting its own timing:
// skip_permissions and an effort level apply mid-turn, while an effort reset or a provider switch
// waits until the session is idle.
Schema update_session() {
  return object()
      .with_field("title", nullable("string"))
      .with_field("skip_permissions",
                  nullable("boolean").with_description(
                      "Flip permission bypass. Takes effect immediately, including mid-turn:\n"
                      "nothing in the subprocess depends on it, so it no longer restarts one."))
      .with_field("effort",
                  nullable("string").with_description(
                      "Reasoning effort (`low`/`medium`/`high`/`xhigh`/`max`; `default` or\n"
                      "empty resets). A level reaches a running claude live, from its next\n"
                      "request on, mid-turn included; a reset needs a fresh claude process,\n"
                      "so it waits until the session is idle, like a provider switch."))
      .with_field("provider",
                  nullable("string").with_description(
                      "Switch provider (`none` or empty = daemon env). A running claude\n"
                      "process is replaced once the session is idle, never mid-turn; codex\n"
                      "refuses the switch while a turn is active or queued."))
      .with_field("keep_alive", nullable("boolean").with_description(
                                    "Pin the session's subprocess: `true` exempts it from idle "
                                    "reaping."));
}

// The only field is required and, unlike `model` in CreateSession and UserDefaultsBody, not
// nullable, so this body cannot clear the model.
Schema set_model() { return object().with_field("model", of_type("string"), kRequired); }

// Holds the five settings CreateSession also takes, sharing kEffortText; set_user_defaults
// replaces this object whole, so a field sent as null or left out is cleared.
Schema user_defaults_body() {
  return object()
      .with_field("driver", nullable("string").with_description(
                                "Agent CLI to drive new sessions with: `claude` or `codex`."))
      .with_field("provider", nullable("string").with_description(
                                  "Named provider from the daemon's config. Its driver decides "
                                  "the\nsession's driver when none is set here."))
      .with_field("model", nullable("string").with_description(
                               "Model for new sessions; must be one the chosen provider lists."))
      .with_field("effort", nullable("string").with_description(kEffortText))
      .with_field("skip_permissions",
                  nullable("boolean").with_description(
                      "Start new sessions answering their own permission prompts."))
      .with_description(
          "A user's defaults for the sessions they create.\n"
          "\n"
          "Absent or `null` means \"no default\", and the setting falls through to the\n"
          "provider config and then to the agent CLI. That is why `skip_permissions`\n"
          "is nullable rather than defaulting to `false`: there has to be a\n"
          "difference between never having chosen and having chosen not to.");
}

// `force` is the only field and it is optional; without it, restart answers 409 while something is
// busy.
Schema restart() {
  return object().with_field(
      "force", of_type("boolean").with_description(
                   "Restart even if that cuts short a turn, approvals or background tasks."));
}

// `request_id` and `behavior` are required; `updated_input` and `updated_permissions` apply only
// to allow and `message` only to deny, so a deny body is usually request_id, behavior and message.
Schema approval() {
  return object()
      .with_field("request_id",
                  of_type("string").with_description(
                      "`request_id` from the `approval_requested` log event."),
                  kRequired)
      .with_field("behavior", of_type("string").with_description("`allow` or `deny`."), kRequired)
      .with_field("updated_input",
                  object().with_description(
                      "Replacement tool input (allow only); defaults to the original input."))
      .with_field("updated_permissions",
                  object().with_description(
                      "Persistent grants (allow only) — echo back `permission_suggestions`\n"
                      "entries from the approval card (\"always allow\")."))
      .with_field("message",
                  nullable("string").with_description("Reason shown to the model (deny only)."))
      .with_field("author", nullable("string"));
}

// `last_seen_seq` guards the rollback: with last_seen_seq=200 and a user message at seq 205 in the
// log, the rollback is refused.
Schema rollback() {
  return object()
      .with_field("message_seq",
                  of_type("integer").with_format("int64").with_description(
                      "The user message to roll back to just before: one of the session's\n"
                      "rollback points."),
                  kRequired)
      .with_field("last_seen_seq",
                  nullable("integer").with_format("int64").with_description(
                      "Seq of the newest event the client has applied. When a user message\n"
                      "newer than it exists the rollback is refused, so nobody discards a\n"
                      "message they never saw."));
}

// `jsonl_path` is required; `interval_ms` is optional, an int64 with a minimum of 0.
Schema adopt() {
  return object()
      .with_field("jsonl_path", of_type("string"), kRequired)
      .with_field("interval_ms", of_type("integer").with_format("int64").with_minimum(0));
}

// Only `text` is required. Files can ride in `attachments` as base64 blocks stored in the log, or
// be named in `uploads` as blobs uploaded beforehand, in the order given.
Schema send_message() {
  return object()
      .with_field("text", of_type("string"), kRequired)
      .with_field(
          "attachments",
          array_of(object()).with_description(
              "API-shaped content blocks (image/document) appended after the text.\n"
              "\n"
              "The pre-upload way of sending a file: the bytes ride base64 inside\n"
              "this request, are stored base64 in the log, and are re-sent to the\n"
              "model on every subsequent turn. Kept working for older clients and\n"
              "for a hub redelivering a queued command; `uploads` is the path that\n"
              "does not pay that cost."))
      .with_field("uploads", array_of(of_type("string"))
                                 .with_description(
                                     "Blob names from `POST /sessions/{id}/uploads`, in the order "
                                     "they\nshould be offered to the agent."))
      .with_field("author", nullable("string"))
      .with_field("queue",
                  of_type("boolean").with_description(
                      "Codex only: hold the message for a turn of its own once the running\n"
                      "one ends, instead of steering it into that turn (codex's TUI queue).\n"
                      "Claude has no queue: its CLI takes a mid-turn message in at its next\n"
                      "tool boundary."));
}

// Sending `{}` as `servers` removes every server set through this body; the key itself is
// required.
Schema set_mcp_servers() {
  return object().with_field(
      "servers",
      object().with_description(
          "`.mcp.json`-shaped server configs keyed by name. Replaces the whole\n"
          "set; `{}` removes every server added this way."),
      kRequired);
}

// toggle_mcp_server's body, with `enabled` required and not nullable.
Schema toggle_mcp_server() {
  return object().with_field("enabled", of_type("boolean"), kRequired);
}

// The landing URL is passed whole rather than split into code and state; complete_mcp_auth answers
// 400 when the agent finds no code in it or another attempt's state.
Schema complete_mcp_auth() {
  return object().with_field(
      "callback_url",
      of_type("string").with_description(
          "The full URL the browser landed on, `code` and `state` included."),
      kRequired);
}

// The pasted `code#state` string goes in one field; finish_claude_login answers 400 for another
// sign-in's code and 409 when claude refuses it.
Schema finish_claude_login() {
  return object().with_field(
      "code", of_type("string").with_description("What the sign-in page shows, `code#state`."),
      kRequired);
}

// `name` and `path` are required; `tags` is optional.
Schema create_project() {
  return object()
      .with_field("name", of_type("string"), kRequired)
      .with_field("path", of_type("string"), kRequired)
      .with_field("tags",
                  array_of(of_type("string"))
                      .with_description(
                          "Free-form labels. A scanner maintaining `autodiscovered` projects uses\n"
                          "these to know which rows are its own to remove."));
}

// Carries only the required `name`, so this body can rename a project but change nothing else.
Schema update_project() { return object().with_field("name", of_type("string"), kRequired); }

// The values of the `agent` and `scope` path parameters.
Schema agent() { return of_type("string").with_enum({"claude", "codex"}); }
Schema scope() { return of_type("string").with_enum({"global", "project"}); }

// Pairs a component name with a plain function pointer, so kBuilders can be a constexpr array and
// a schema is built only when looked up.
struct Builder {
  std::string_view name;
  Schema (*build)();
};

// component_schema returns the first entry whose name matches, so a duplicated name would leave
// the later entry unreachable.
constexpr Builder kBuilders[] = {
    {"CreateSession", &create_session},
    {"SendMessage", &send_message},
    {"Rollback", &rollback},
    {"Adopt", &adopt},
    {"Approval", &approval},
    {"UpdateSession", &update_session},
    {"SetModel", &set_model},
    {"SetMcpServers", &set_mcp_servers},
    {"ToggleMcpServer", &toggle_mcp_server},
    {"CompleteMcpAuth", &complete_mcp_auth},
    {"FinishClaudeLogin", &finish_claude_login},
    {"CreateProject", &create_project},
    {"UpdateProject", &update_project},
    {"UserDefaultsBody", &user_defaults_body},
    {"Restart", &restart},
    {"Agent", &agent},
    {"Scope", &scope},
};

// This order is what listed_schemas returns; it matches the first fourteen entries of kBuilders.
constexpr std::string_view kListed[] = {
    "CreateSession", "SendMessage",     "Rollback",        "Adopt",
    "Approval",      "UpdateSession",   "SetModel",        "SetMcpServers",
    "ToggleMcpServer", "CompleteMcpAuth", "FinishClaudeLogin", "CreateProject",
    "UpdateProject", "UserDefaultsBody",
};

}  // namespace

// Returns a span over the static kListed array, so it stays valid for the whole run and allocates
// nothing.
std::span<const std::string_view> listed_schemas() { return kListed; }

// Searches kBuilders linearly with an exact, case-sensitive comparison; a hit builds a new Schema
// for the caller, while an unknown name such as "setmodel" gives std::nullopt.
std::optional<Schema> component_schema(std::string_view name) {
  for (const Builder& builder : kBuilders) {
    if (builder.name == name) return builder.build();
  }
  return std::nullopt;
}

}  // namespace darezazivuv::openapi
