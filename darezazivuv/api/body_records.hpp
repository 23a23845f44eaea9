#pragma once
// The JSON request bodies of the API, one record per operation, each with
// its table: the keys, their types and whether each must be present.
//
// Every table reads the same way (body_decode.hpp): keys match exactly, a key
// the record does not name is skipped with its value, a key met twice is
// refused, `null` stands for "not given" in an optional field and is a wrong
// type anywhere else, and a body that is not an object is refused as a type
// error naming "struct {record}" (an array too: no operation reads one).

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "darezazivuv/mcp_config/server.hpp"
#include "support/json/record.hpp"
#include "support/json/uuid_text.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// POST /api/v1/sessions. Every setting left out falls back to the stored
// defaults, then to the provider configuration.
struct CreateSession {
  std::optional<support::Uuid> session_id;  // a known session to reopen
  std::optional<std::string> cwd;
  std::optional<support::Uuid> project_id;
  std::optional<bool> skip_permissions;
  std::optional<std::string> provider;
  std::optional<std::string> driver;  // "claude" or "codex"; the operation decides
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// PATCH /api/v1/sessions/{id}: what is given changes, the rest stays.
struct UpdateSession {
  std::optional<std::string> title;
  std::optional<bool> skip_permissions;
  std::optional<std::string> effort;    // "default" or "" resets
  std::optional<std::string> provider;  // "none" or "" returns to the daemon's own
  std::optional<bool> keep_alive;
};

// POST /api/v1/projects.
struct CreateProject {
  std::string name;
  std::string path;
  std::vector<std::string> tags;  // defaulted: none
};

// PATCH /api/v1/projects/{id}.
struct UpdateProject {
  std::string name;
};

// PUT /api/v1/me/defaults: the whole new set of defaults. A setting left out
// is stored as no default, which is why nothing here defaults to false.
struct UserDefaultsBody {
  std::optional<std::string> driver;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> skip_permissions;
};

// POST /api/v1/sessions/{id}/messages.
struct SendMessage {
  std::string text;
  std::vector<nlohmann::json> attachments;  // content blocks sent inline
  std::vector<std::string> uploads;         // blob names, in the order offered
  std::optional<std::string> author;
  bool queue = false;  // codex: a turn of its own instead of steering the running one
};

// POST /api/v1/sessions/{id}/model.
struct SetModel {
  std::string model;
};

namespace routes {
// POST /api/v1/sessions/{id}/restart. The body may be left out altogether
// (no Content-Type), which is this record with its default.
struct Restart {
  bool force = false;
};
}  // namespace routes

// POST /api/v1/sessions/{id}/rollback.
struct Rollback {
  std::int64_t message_seq = 0;
  std::optional<std::int64_t> last_seen_seq;
};

// POST /api/v1/sessions/{id}/adopt.
struct Adopt {
  std::string jsonl_path;
  std::uint64_t interval_ms = 1000;
};

// POST /api/v1/sessions/{id}/approvals.
struct Approval {
  std::string request_id;
  std::string behavior;  // "allow" or "deny"; the operation refuses others
  std::optional<nlohmann::json> updated_input;
  std::optional<nlohmann::json> updated_permissions;
  std::optional<std::string> message;
  std::optional<std::string> author;
};

// PUT /api/v1/sessions/{id}/mcp: the session's own servers, by name.
struct SetMcpServers {
  std::map<std::string, nlohmann::json> servers;
};

// POST /api/v1/sessions/{id}/mcp/{name}/toggle.
struct ToggleMcpServer {
  bool enabled = false;
};

// POST /api/v1/sessions/{id}/mcp/{name}/auth/callback.
struct CompleteMcpAuth {
  std::string callback_url;
};

// POST /api/v1/sessions/{id}/claude-login/code.
struct FinishClaudeLogin {
  std::string code;  // "code#state", as the sign-in page shows it
};

// PUT /api/v1/mcp/{agent}/{scope}/{name}: one MCP server entry, with its
// table (mcp_config/server.hpp, beside its rules and forms).
using Server = mcp_config::Server;

}  // namespace darezazivuv::api

namespace support::json {

template <>
struct Describe<darezazivuv::api::CreateSession> {
  using R = darezazivuv::api::CreateSession;
  static constexpr std::string_view name = "CreateSession";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id), field("cwd", &R::cwd),
      field("project_id", &R::project_id), field("skip_permissions", &R::skip_permissions),
      field("provider", &R::provider),     field("driver", &R::driver),
      field("model", &R::model),           field("effort", &R::effort),
  };
};

template <>
struct Describe<darezazivuv::api::UpdateSession> {
  using R = darezazivuv::api::UpdateSession;
  static constexpr std::string_view name = "UpdateSession";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("title", &R::title),           field("skip_permissions", &R::skip_permissions),
      field("effort", &R::effort),         field("provider", &R::provider),
      field("keep_alive", &R::keep_alive),
  };
};

template <>
struct Describe<darezazivuv::api::CreateProject> {
  using R = darezazivuv::api::CreateProject;
  static constexpr std::string_view name = "CreateProject";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("path", &R::path),
      field("tags", &R::tags, defaulted),
  };
};

template <>
struct Describe<darezazivuv::api::UpdateProject> {
  using R = darezazivuv::api::UpdateProject;
  static constexpr std::string_view name = "UpdateProject";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("name", &R::name)};
};

template <>
struct Describe<darezazivuv::api::UserDefaultsBody> {
  using R = darezazivuv::api::UserDefaultsBody;
  static constexpr std::string_view name = "UserDefaultsBody";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("driver", &R::driver),
      field("provider", &R::provider),
      field("model", &R::model),
      field("effort", &R::effort),
      field("skip_permissions", &R::skip_permissions),
  };
};

template <>
struct Describe<darezazivuv::api::SendMessage> {
  using R = darezazivuv::api::SendMessage;
  static constexpr std::string_view name = "SendMessage";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("text", &R::text),
      field("attachments", &R::attachments, defaulted),
      field("uploads", &R::uploads, defaulted),
      field("author", &R::author),
      field("queue", &R::queue, defaulted),
  };
};

template <>
struct Describe<darezazivuv::api::SetModel> {
  using R = darezazivuv::api::SetModel;
  static constexpr std::string_view name = "SetModel";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("model", &R::model)};
};

template <>
struct Describe<darezazivuv::api::routes::Restart> {
  using R = darezazivuv::api::routes::Restart;
  static constexpr std::string_view name = "Restart";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("force", &R::force, defaulted)};
};

template <>
struct Describe<darezazivuv::api::Rollback> {
  using R = darezazivuv::api::Rollback;
  static constexpr std::string_view name = "Rollback";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("message_seq", &R::message_seq),
      field("last_seen_seq", &R::last_seen_seq),
  };
};

template <>
struct Describe<darezazivuv::api::Adopt> {
  using R = darezazivuv::api::Adopt;
  static constexpr std::string_view name = "Adopt";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("jsonl_path", &R::jsonl_path),
      field("interval_ms", &R::interval_ms, defaulted),
  };
};

template <>
struct Describe<darezazivuv::api::Approval> {
  using R = darezazivuv::api::Approval;
  static constexpr std::string_view name = "Approval";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("request_id", &R::request_id),
      field("behavior", &R::behavior),
      field("updated_input", &R::updated_input),
      field("updated_permissions", &R::updated_permissions),
      field("message", &R::message),
      field("author", &R::author),
  };
};

template <>
struct Describe<darezazivuv::api::SetMcpServers> {
  using R = darezazivuv::api::SetMcpServers;
  static constexpr std::string_view name = "SetMcpServers";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("servers", &R::servers)};
};

template <>
struct Describe<darezazivuv::api::ToggleMcpServer> {
  using R = darezazivuv::api::ToggleMcpServer;
  static constexpr std::string_view name = "ToggleMcpServer";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled)};
};

template <>
struct Describe<darezazivuv::api::CompleteMcpAuth> {
  using R = darezazivuv::api::CompleteMcpAuth;
  static constexpr std::string_view name = "CompleteMcpAuth";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("callback_url", &R::callback_url)};
};

template <>
struct Describe<darezazivuv::api::FinishClaudeLogin> {
  using R = darezazivuv::api::FinishClaudeLogin;
  static constexpr std::string_view name = "FinishClaudeLogin";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("code", &R::code)};
};

}  // namespace support::json
