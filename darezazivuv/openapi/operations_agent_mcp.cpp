// The MCP servers in each agent's own configuration, by agent and scope.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

namespace {

// The 400 text both writes share.
constexpr const char* kRefusedText =
    "Refused, by this daemon or by the agent's CLI, whose message is passed on";

// `project` first, then the path's own parameters in path order.
std::vector<Parameter> write_parameters(const Parameter& project) {
  // The agent and scope parameters name components, so building the document registers Agent and
  // Scope, or aborts when neither source provides them.
  return {project, path_parameter("agent", reference("Agent"), "`claude` or `codex`"),
          path_parameter("scope", reference("Scope"), "`global` or `project`"),
          path_parameter("name", of_type("string"), "Server name")};
}

}  // namespace

// Builds the per-agent config operations. The list takes only the optional project; the two writes
// also take agent, scope and server name from the path.
std::vector<Operation> agent_mcp_operations() {
  // The schema is nullable, so query_parameter marks this optional. One copy serves all three
  // operations.
  const Parameter project =
      query_parameter("project", nullable("string").with_format("uuid"),
                      "For the project scope: the project whose directory holds its config.");
  std::vector<Operation> operations;

  // The order of this vector does not affect the document, which adds operations in assembly
  // order.
  operations.push_back(
      {.operation_id = "list_mcp_config",
       .parameters = {project},
       .responses = {answer(
           "200",
           "MCP servers in each agent's own config, by agent and scope: `{\"claude\": "
           "{\"global\": {\"servers\": [...]}, \"project\": ...}, \"codex\": ...}`, `project` "
           "only when one is named. A scope that could not be read has `error` instead of "
           "`servers`. Env values are masked. fernhollow keeps none of this — global is "
           "`~/.claude.json` and `$CODEX_HOME/config.toml`, project is `.mcp.json` and "
           "`.codex/config.toml` in the project's directory",
           "application/json", object())}});

  // Shares its 400 text and parameters with delete_mcp_server. Its body references the Server
  // component.
  operations.push_back(
      {.operation_id = "put_mcp_server",
       .parameters = write_parameters(project),
       .request_body = json_body("Server"),
       .responses = {answer("204",
                            "Written to the agent's own config, replacing a server of that "
                            "name; sessions pick it up when restarted"),
                     answer("400", kRefusedText)}});

  // Takes no request body; per its text, deleting a server that is absent still answers 204.
  operations.push_back(
      {.operation_id = "delete_mcp_server",
       .parameters = write_parameters(project),
       .responses = {answer("204", "Removed from the agent's own config, or was not there"),
                     answer("400", kRefusedText)}});

  return operations;
}

}  // namespace darezazivuv::openapi
