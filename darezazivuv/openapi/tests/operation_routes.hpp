/*
 * A constant table of the API's routes, each a method, a path template and an operation id, which
 * the test fixture walks in order, resolving every id through find_operation, so that the document
 * tests can build the full document without starting the router.
 */
#pragma once
// The API's operations as the document lays them out: method, path and
// operation id of each, for building the document in these tests without the
// router. The router's own table is compared with the document by the
// route-parity test beside the router.

#include <string_view>

namespace openapi_test {

// The three fields are views onto string literals, so a row owns no storage and the whole table
// can be constexpr; the method is written in upper case, and operation_id is the key the fixture
// passes to find_operation.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  std::string_view operation_id;
};

// Fifty rows over thirty-seven distinct paths, because thirteen rows repeat a path with another
// method. Row order decides nothing in the output: paths are sorted by byte, and methods come in
// the document's own fixed order, so update's POST row before its GET row still yields get then
// post. The document tests assert 50 operations, 37 paths and 50 distinct ids, so adding, dropping
// or repeating a row must change those counts with it.
inline constexpr RouteRow kOperationRoutes[] = {
    {"GET", "/health", "health"},
    {"GET", "/api/v1/about", "about"},
    {"POST", "/api/v1/harnesses/{name}/update", "update_harness"},
    {"GET", "/api/v1/harnesses/{name}/update", "harness_update_status"},
    {"GET", "/api/v1/sessions", "list_sessions"},
    {"PATCH", "/api/v1/sessions/{id}", "rename_session"},
    {"POST", "/api/v1/sessions", "create_session"},
    {"GET", "/api/v1/sessions/{id}/events", "events"},
    {"GET", "/api/v1/sessions/{id}/history", "history"},
    {"GET", "/api/v1/sessions/{id}/transcript", "transcript"},
    {"POST", "/api/v1/sessions/{id}/messages", "send_message"},
    {"POST", "/api/v1/sessions/{id}/uploads", "upload"},
    {"POST", "/api/v1/sessions/{id}/compact", "compact"},
    {"POST", "/api/v1/sessions/{id}/interrupt", "interrupt"},
    {"POST", "/api/v1/sessions/{id}/tasks/{task_id}/stop", "stop_task"},
    {"POST", "/api/v1/sessions/{id}/restart", "restart"},
    {"GET", "/api/v1/sessions/{id}/rollback-points", "rollback_points"},
    {"POST", "/api/v1/sessions/{id}/rollback", "rollback"},
    {"POST", "/api/v1/sessions/{id}/reimport", "reimport"},
    {"POST", "/api/v1/sessions/{id}/adopt", "adopt"},
    {"POST", "/api/v1/sessions/{id}/approvals", "approve"},
    {"POST", "/api/v1/sessions/{id}/model", "set_model"},
    {"GET", "/api/v1/sessions/{id}/models", "list_models"},
    {"GET", "/api/v1/sessions/{id}/context", "context_usage"},
    {"GET", "/api/v1/mcp", "list_mcp_config"},
    {"PUT", "/api/v1/mcp/{agent}/{scope}/{name}", "put_mcp_server"},
    {"DELETE", "/api/v1/mcp/{agent}/{scope}/{name}", "delete_mcp_server"},
    {"GET", "/api/v1/sessions/{id}/mcp", "mcp_status"},
    {"PUT", "/api/v1/sessions/{id}/mcp", "set_mcp_servers"},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/toggle", "toggle_mcp_server"},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/reconnect", "reconnect_mcp_server"},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/auth", "start_mcp_auth"},
    {"POST", "/api/v1/sessions/{id}/mcp/{name}/auth/callback", "complete_mcp_auth"},
    {"DELETE", "/api/v1/sessions/{id}/mcp/{name}/auth", "clear_mcp_auth"},
    {"GET", "/api/v1/sessions/{id}/claude-login", "claude_login_status"},
    {"POST", "/api/v1/sessions/{id}/claude-login", "start_claude_login"},
    {"POST", "/api/v1/sessions/{id}/claude-login/code", "finish_claude_login"},
    {"DELETE", "/api/v1/sessions/{id}/claude-login", "cancel_claude_login"},
    {"GET", "/api/v1/sessions/{id}/codex-login", "codex_login_status"},
    {"POST", "/api/v1/sessions/{id}/codex-login", "start_codex_login"},
    {"DELETE", "/api/v1/sessions/{id}/codex-login", "cancel_codex_login"},
    {"GET", "/api/v1/providers", "list_providers"},
    {"GET", "/api/v1/blobs/{name}", "blob"},
    {"GET", "/api/v1/projects", "list_projects"},
    {"POST", "/api/v1/projects", "create_project"},
    {"PATCH", "/api/v1/projects/{id}", "update_project"},
    {"DELETE", "/api/v1/projects/{id}", "delete_project"},
    {"DELETE", "/api/v1/sessions/{id}", "delete_session"},
    {"GET", "/api/v1/me/defaults", "get_user_defaults"},
    {"PUT", "/api/v1/me/defaults", "set_user_defaults"},
};

}  // namespace openapi_test
