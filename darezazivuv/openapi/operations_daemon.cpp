// The daemon itself: health, identity, providers and agent updates.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds the daemon-level operations. health, about and list_providers take no parameters, and the
// two update operations share one harness path parameter.
std::vector<Operation> daemon_operations() {
  // A plain string, not a referenced component, so no schema is registered for it; the accepted
  // names appear only in its description.
  const Parameter harness = path_parameter("name", of_type("string"), "`claude` or `codex`");
  std::vector<Operation> operations;

  // The smallest entry: no parameters, no body, and one answer without content, so its 200 has no
  // content member.
  operations.push_back(
      {.operation_id = "health", .responses = {answer("200", "Daemon is up")}});

  operations.push_back(
      {.operation_id = "about",
       .responses = {answer(
           "200",
           "What this daemon is and runs: `name`, `version`, `os`, `arch`, the `user_agent` it "
           "gives a hub (`darezazivuv/<version> (<os>; <arch>)`), `agents` — each agent CLI's "
           "`--version` as this daemon would spawn it, left out when that binary is not there — "
           "and `harnesses`, the version number in each of those (`{\"claude\": \"2.1.292\"}`). "
           "The CLIs are asked at most once a minute, and again after an update through this "
           "daemon. A hub asks on every connect and records it against the device",
           "application/json", object())}});

  operations.push_back({.operation_id = "list_providers",
                        .responses = {answer("200",
                                             "Providers with their model catalogs and the default",
                                             "application/json", object())}});

  // Its answers are written in ascending status order, 200 then 404, whatever order they are
  // listed in here.
  operations.push_back(
      {.operation_id = "harness_update_status",
       .parameters = {harness},
       .responses = {
           answer("200",
                  "`{state}` of this harness's last update since the daemon started: `idle` "
                  "(none), `running`, `done` with `{before, after, output}` — the version numbers "
                  "`--version` gave either side of it, and what the updater printed; `after` "
                  "equal to `before` is an updater with nothing newer, or one that only says how "
                  "to update because a package manager owns the install — or `failed` with "
                  "`output`, what the updater printed or why it could not run. Running sessions "
                  "keep the process they have until restarted",
                  "application/json", object()),
           answer("404", "No such harness")}});

  // Answers 200 rather than 202; its text says 202 through a hub means a queued command. The work
  // runs in the background, and its outcome is read through harness_update_status.
  operations.push_back(
      {.operation_id = "update_harness",
       .parameters = {harness},
       .responses = {
           answer("200",
                  "Started, `{state: \"running\"}`: the harness's own updater (`claude update`, "
                  "`codex update`) runs in the background, since a download and an install can "
                  "outlast what a hub waits on a relayed request. Poll `GET .../update` for how "
                  "it ends. Not 202, which through a hub says a command was queued for a device "
                  "that is away",
                  "application/json", object()),
           answer("404", "No such harness"),
           answer("409", "This harness is already being updated")}});

  // Returned by value; all_operations moves these entries into its static vector.
  return operations;
}

}  // namespace darezazivuv::openapi
