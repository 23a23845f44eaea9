// A session's MCP servers, their toggling and reconnection, and their sign-in.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds the session MCP operations in a fixed order and returns them by value, so every call
// makes a fresh vector that the caller may append to or reorder without affecting another call.
std::vector<Operation> session_mcp_operations() {
  // The id and name parameters are built once and copied into each operation that needs them: all
  // seven take the session id, and the five that act on one server also take `name`.
  const Parameter id = session_id_parameter();
  const Parameter name =
      path_parameter("name", of_type("string"), "Server name, as the status reports it");
  std::vector<Operation> operations;

  // The 200 passes a bare object() schema, so the `servers`/`session` shape is described only in
  // the text, and a change to the reply has to be written there.
  operations.push_back(
      {.operation_id = "mcp_status",
       .parameters = {id},
       .responses = {answer(
           "200",
           "`{servers, session}`. `servers`: every MCP server the agent knows, each with `name` "
           "and `status` (connected/failed/needs-auth, and for claude pending/disabled); claude "
           "adds `config` and `scope`, codex an `error` for a failed one. `session`: the "
           "session's own servers as stored, `.mcp.json`-shaped, set over PUT",
           "application/json", object())}});

  // The body names `SetMcpServers`, whose required `servers` object replaces the whole set, so a
  // client adding one server resends the others, which it can take from mcp_status's `session`.
  operations.push_back(
      {.operation_id = "set_mcp_servers",
       .parameters = {id},
       .request_body = json_body("SetMcpServers"),
       .responses = {answer("200",
                            "Claude: `{added, removed, errors}`, applied live. Codex: "
                            "`{restart_required: true}` — it takes them only when a thread "
                            "starts. Kept across respawns either way",
                            "application/json", object())}});

  // Toggle and reconnect each give only a status and text, with no media type and no error status
  // listed.
  operations.push_back({.operation_id = "toggle_mcp_server",
                        .parameters = {id, name},
                        .request_body = json_body("ToggleMcpServer"),
                        .responses = {answer("204", "Server enabled or disabled")}});

  operations.push_back({.operation_id = "reconnect_mcp_server",
                        .parameters = {id, name},
                        .responses = {answer("204", "Server reconnected")}});

  // This operation and complete_mcp_auth make one sign-in: the URL the browser lands on after the
  // authorization server goes whole into complete_mcp_auth's `callback_url`, with `code` and
  // `state` kept.
  operations.push_back(
      {.operation_id = "start_mcp_auth",
       .parameters = {id, name},
       .responses = {answer("200",
                            "`{authUrl, ...}` — open `authUrl`. The authorization server then "
                            "sends the browser to the agent's own listener on `localhost`; the "
                            "address it lands on, dead or not, finishes the sign-in over `POST "
                            ".../auth/callback`",
                            "application/json", object())}});

  operations.push_back({.operation_id = "clear_mcp_auth",
                        .parameters = {id, name},
                        .responses = {answer("204", "Stored tokens revoked and forgotten")}});

  // The 400 is the agent refusing that URL; it is the only error status any operation in this
  // function lists.
  operations.push_back(
      {.operation_id = "complete_mcp_auth",
       .parameters = {id, name},
       .request_body = json_body("CompleteMcpAuth"),
       .responses = {answer("204", "Signed in; the server reconnects with its new token"),
                     answer("400",
                            "The agent refused the URL — no code, or a different attempt's "
                            "state")}});

  return operations;
}

}  // namespace darezazivuv::openapi
