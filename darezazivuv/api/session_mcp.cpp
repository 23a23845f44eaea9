// The MCP servers of one running session: the agent's report beside the set
// stored for the session, replacing that set, and switching or reconnecting
// one server. Nothing here reads or writes the agents' own configuration.

#include <nlohmann/json.hpp>

#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/mcp_asks.hpp"
#include "session-log/catalog/mcp.hpp"
#include "support/blocking.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

}  // namespace

boost::asio::awaitable<http::Response> mcp_status(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));

  auto asking = engine::mcp_status(*handle);
  auto servers = co_await std::move(asking);
  if (!servers) co_return to_response(control_error_answer(servers.error()));

  // The stored set is read after the agent answered, as a step of its own:
  // a PUT landing in between shows here and not in the agent's report.
  auto reading = support::blocking([catalog = call.state.engine->catalog(), id = *call.id] {
    return session_log::catalog::session_mcp_servers(*catalog, id);
  });
  auto stored = co_await std::move(reading);
  if (!stored) co_return to_response(report_answer(stored.error()));

  nlohmann::json session = nlohmann::json::object();
  for (auto& [name, server] : stored.value()) session[name] = std::move(server);
  nlohmann::json answer{{"servers", std::move(servers).value()}, {"session", std::move(session)}};
  co_return json_response(200, support::json::to_text(answer));
}

boost::asio::awaitable<http::Response> set_mcp_servers(Call& call, SetMcpServers body) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));

  auto asking = engine::set_mcp_servers(*handle, std::move(body.servers));
  auto answer = co_await std::move(asking);
  if (!answer) co_return to_response(control_error_answer(answer.error()));
  co_return json_response(200, support::json::to_text(answer.value()));
}

boost::asio::awaitable<http::Response> toggle_mcp_server(Call& call, ToggleMcpServer body) {
  auto ask = [name = std::string(call.param("name")), enabled = body.enabled](
                 engine::SessionHandle& handle) {
    return engine::toggle_mcp_server(handle, name, enabled);
  };
  auto answering = answer_session_ask(call, ask, control_error_answer);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<http::Response> reconnect_mcp_server(Call& call) {
  auto ask = [name = std::string(call.param("name"))](engine::SessionHandle& handle) {
    return engine::reconnect_mcp_server(handle, name);
  };
  auto answering = answer_session_ask(call, ask, control_error_answer);
  co_return co_await std::move(answering);
}

}  // namespace darezazivuv::api
