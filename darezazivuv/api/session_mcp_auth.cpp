// Signing a session's MCP server in through OAuth: starting the sign-in at
// the agent, finishing it with the address the browser landed on, and
// forgetting the server's tokens. The agent obtains and keeps the tokens;
// for codex the daemon keeps only the pending sign-in (mcp_sign_ins.hpp).

#include <nlohmann/json.hpp>

#include "claude-agent-sdk/outgoing.hpp"
#include "darezazivuv/api/mcp_sign_ins.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;
namespace purpose = session_engine::harness::control_purpose;

// Codex's answer to the login request as the client gets it: its
// "authorizationUrl" alone (null when it has none).
nlohmann::json codex_auth_answer(const nlohmann::json& result) {
  nlohmann::json url;
  if (result.is_object()) {
    if (auto found = result.find("authorizationUrl"); found != result.end()) url = *found;
  }
  return nlohmann::json{{"authUrl", std::move(url)}};
}

}  // namespace

boost::asio::awaitable<http::Response> start_mcp_auth(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  const std::string name(call.param("name"));

  if (handle->driver() == engine::Driver::codex) {
    auto asking = engine::codex_rpc(*handle, "mcpServer/oauth/login", {{"name", name}});
    auto result = co_await std::move(asking);
    if (!result) co_return to_response(control_error_answer(result.error()));
    nlohmann::json answer = codex_auth_answer(result.value());
    const auto& url = answer["authUrl"];
    auto recorded =
        record_codex_sign_in(*call.state.codex_sign_ins, *call.state.clock, *call.id, name,
                             url.is_string() ? url.get<std::string>() : std::string());
    if (!recorded) co_return to_response(report_answer(recorded.error()));
    co_return json_response(200, support::json::to_text(answer));
  }

  auto asking = engine::claude_control(*handle, purpose::Command{},
                                       claude::McpAuthenticateRequest{name, std::nullopt});
  auto answer = co_await std::move(asking);
  if (!answer) co_return to_response(control_error_answer(answer.error()));
  co_return json_response(200, support::json::to_text(answer.value()));
}

boost::asio::awaitable<http::Response> complete_mcp_auth(Call& call, CompleteMcpAuth body) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  const std::string name(call.param("name"));

  if (handle->driver() == engine::Driver::codex) {
    auto taken = take_codex_sign_in(*call.state.codex_sign_ins, *call.state.clock, *call.id,
                                     name, body.callback_url);
    if (auto* refused = std::get_if<ErrorAnswer>(&taken)) co_return to_response(std::move(*refused));
    auto replaying = replay_to_codex(std::get<std::string>(std::move(taken)));
    auto failed = co_await std::move(replaying);
    if (failed) co_return to_response(std::move(*failed));
    co_return empty_response(204);
  }

  // Claude checks the address itself, exactly as it was pasted.
  auto asking = engine::claude_control(
      *handle, purpose::Command{},
      claude::McpOauthCallbackUrlRequest{name, std::move(body.callback_url)});
  auto answer = co_await std::move(asking);
  if (!answer) co_return to_response(control_error_answer(answer.error()));
  co_return empty_response(204);
}

boost::asio::awaitable<http::Response> clear_mcp_auth(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  // A codex session is refused by the handle before anything is sent; its
  // pending sign-in of the same server stays.
  auto asking = engine::claude_control(*handle, purpose::Command{},
                                       claude::McpClearAuthRequest{std::string(call.param("name"))});
  auto answer = co_await std::move(asking);
  if (!answer) co_return to_response(control_error_answer(answer.error()));
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
