/*
 * Holds the constant list of routes and hands it out with each operation's API reference entry
 * attached. Entries whose handler reads a query string or a JSON body name those input types in
 * the `operation` template that wraps the handler. The other entries point straight at a function
 * taking the Call. route_table copies the array once into a function-local static vector and fills
 * each entry's `openapi` pointer from its operation id. Every caller then gets a span over that
 * same filled vector, in registration order, which dispatch scans from start to end.
 */
#include "darezazivuv/api/route_table.hpp"

#include <iterator>
#include <vector>

#include "darezazivuv/api/about.hpp"
#include "darezazivuv/api/agent_mcp.hpp"
#include "darezazivuv/api/blobs.hpp"
#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/claude_login.hpp"
#include "darezazivuv/api/codex_login.hpp"
#include "darezazivuv/api/daemon_handlers.hpp"
#include "darezazivuv/api/docs.hpp"
#include "darezazivuv/api/events.hpp"
#include "darezazivuv/api/harness_updates.hpp"
#include "darezazivuv/api/log_pages.hpp"
#include "darezazivuv/api/messages.hpp"
#include "darezazivuv/api/projects.hpp"
#include "darezazivuv/api/providers.hpp"
#include "darezazivuv/api/query_records.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "darezazivuv/api/uploads.hpp"
#include "darezazivuv/api/user_defaults.hpp"
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::api {

namespace {

// Operations whose handlers come later decode their inputs and answer 501;
// each line names what its operation reads besides its path.
const Route kRoutes[] = {
    // The two paging routes, the only compressed ones.
    {"GET", "/api/v1/sessions/{id}/history", "history",
     &operation<Query<HistoryQuery>, NoInput, &history>, true},
    {"GET", "/api/v1/sessions/{id}/transcript", "transcript",
     &operation<Query<TranscriptQuery>, NoInput, &transcript>, true},

    {"GET", "/health", "health", &health},
    {"GET", "/api/v1/about", "about", &about},
    {"GET", "/api/v1/harnesses/{name}/update", "harness_update_status", &harness_update_status},
    {"POST", "/api/v1/harnesses/{name}/update", "update_harness", &update_harness},
    {"GET", "/api/v1/sessions", "list_sessions", &list_sessions},
    {"POST", "/api/v1/sessions", "create_session",
     &operation<NoInput, Json<CreateSession>, create_session>},
    {"PATCH", "/api/v1/sessions/{id}", "rename_session",
     &operation<NoInput, Json<UpdateSession>, rename_session>},
    {"DELETE", "/api/v1/sessions/{id}", "delete_session", &delete_session},
    {"GET", "/api/v1/projects", "list_projects", &list_projects},
    {"POST", "/api/v1/projects", "create_project",
     &operation<NoInput, Json<CreateProject>, create_project>},
    {"PATCH", "/api/v1/projects/{id}", "update_project",
     &operation<NoInput, Json<UpdateProject>, update_project>},
    {"DELETE", "/api/v1/projects/{id}", "delete_project", &delete_project},
    {"GET", "/api/v1/sessions/{id}/context", "context_usage", &context_usage},
    {"GET", "/api/v1/sessions/{id}/mcp", "mcp_status", &mcp_status},
    {"PUT", "/api/v1/sessions/{id}/mcp", "set_mcp_servers",
     &operation<NoInput, Json<SetMcpServers>, set_mcp_servers>},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/toggle", "toggle_mcp_server",
     &operation<NoInput, Json<ToggleMcpServer>, toggle_mcp_server>},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/reconnect", "reconnect_mcp_server",
     &reconnect_mcp_server},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/auth", "start_mcp_auth", &start_mcp_auth},
    {"DELETE", "/api/v1/sessions/{id}/mcp/{name}/auth", "clear_mcp_auth", &clear_mcp_auth},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/auth/callback", "complete_mcp_auth",
     &operation<NoInput, Json<CompleteMcpAuth>, complete_mcp_auth>},
    {"GET", "/api/v1/sessions/{id}/claude-login", "claude_login_status", &claude_login_status},
    {"POST", "/api/v1/sessions/{id}/claude-login", "start_claude_login", &start_claude_login},
    {"DELETE", "/api/v1/sessions/{id}/claude-login", "cancel_claude_login", &cancel_claude_login},
    {"POST", "/api/v1/sessions/{id}/claude-login/code", "finish_claude_login",
     &operation<NoInput, Json<FinishClaudeLogin>, finish_claude_login>},
    {"GET", "/api/v1/sessions/{id}/codex-login", "codex_login_status", &codex_login_status},
    {"POST", "/api/v1/sessions/{id}/codex-login", "start_codex_login", &start_codex_login},
    {"DELETE", "/api/v1/sessions/{id}/codex-login", "cancel_codex_login", &cancel_codex_login},
    {"GET", "/api/v1/mcp", "list_mcp_config", &list_mcp_config},
    {"PUT", "/api/v1/mcp/{agent}/{scope}/{name}", "put_mcp_server", &put_mcp_server},
    {"DELETE", "/api/v1/mcp/{agent}/{scope}/{name}", "delete_mcp_server", &delete_mcp_server},
    {"GET", "/api/v1/sessions/{id}/events", "events",
     &operation<Query<EventsQuery>, NoInput, &events>},
    {"POST", "/api/v1/sessions/{id}/messages", "send_message",
     &operation<NoInput, Json<SendMessage>, send_message>},
    {"POST", "/api/v1/sessions/{id}/compact", "compact", &compact},
    {"POST", "/api/v1/sessions/{id}/interrupt", "interrupt", &interrupt},
    {"POST", "/api/v1/sessions/{id}/tasks/{task_id}/stop", "stop_task", &stop_task},
    {"POST", "/api/v1/sessions/{id}/restart", "restart",
     &operation<NoInput, OptionalJson<routes::Restart>, restart>},
    {"GET", "/api/v1/sessions/{id}/rollback-points", "rollback_points", &rollback_points},
    {"POST", "/api/v1/sessions/{id}/rollback", "rollback",
     &operation<NoInput, Json<Rollback>, rollback>},
    {"POST", "/api/v1/sessions/{id}/reimport", "reimport",
     &operation<Query<ReimportQuery>, NoInput, reimport>},
    {"POST", "/api/v1/sessions/{id}/adopt", "adopt", &operation<NoInput, Json<Adopt>, adopt>},
    {"POST", "/api/v1/sessions/{id}/approvals", "approve",
     &operation<NoInput, Json<Approval>, approve>},
    {"GET", "/api/v1/sessions/{id}/models", "list_models", &list_models},
    {"GET", "/api/v1/providers", "list_providers", &list_providers},
    {"GET", "/api/v1/me/defaults", "get_user_defaults", &get_user_defaults},
    {"PUT", "/api/v1/me/defaults", "set_user_defaults",
     &operation<NoInput, Json<UserDefaultsBody>, set_user_defaults>},
    // The upload reads its raw body itself, under its own limit.
    {"POST", "/api/v1/sessions/{id}/uploads", "upload",
     &operation<Query<UploadQuery>, NoInput, &upload>},
    {"GET", "/api/v1/blobs/{name}", "blob", &operation<NoInput, NoInput, &blob>},
    {"POST", "/api/v1/sessions/{id}/model", "set_model",
     &operation<NoInput, Json<SetModel>, set_model>},

    {"GET", "/docs", "", &docs_page},
    {"GET", "/docs/api-reference.js", "", &docs_viewer},
};

}  // namespace

// The lambda below runs only on the first call. The language makes any concurrent first callers
// wait until it finishes, so all callers see one fully filled vector.
std::span<const Route> route_table() {
  // Each operation carries its entry in the API reference, found by its id
  // once, when the table is first used.
  static const std::vector<Route> routes = [] {
    // The copy is needed because kRoutes is const and each entry's `openapi` slot has to be
    // written. Copying from begin to end keeps the registration order that dispatch relies on when
    // it builds `allow` lists.
    std::vector<Route> filled(std::begin(kRoutes), std::end(kRoutes));
    for (Route& route : filled) {
      // The two docs entries have an empty operation id, so their `openapi` stays null. For every
      // other entry, the pointer is whatever find_operation returns for that id.
      if (!route.operation_id.empty()) route.openapi = openapi::find_operation(route.operation_id);
    }
    return filled;
  }();
  // The span views a static vector that lives until the program ends, so callers can hold it
  // across requests but cannot change the entries through it.
  return routes;
}

}  // namespace darezazivuv::api
