// Steering the turn a session's agent runs: compaction, interruption,
// stopping a background task, switching the model, answering approvals.

#include <nlohmann/json.hpp>

#include "claude-agent-sdk/outgoing.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-log/event_writer.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;
namespace harness = session_engine::harness;

// Finds the session and runs `ask` on it; no error answers 204, an error is
// answered by the rule of `operation`.
template <class Ask>
boost::asio::awaitable<http::Response> ask_session(Call& call, Ask ask, Steering operation) {
  // ask_session is not itself a coroutine; it returns answer_session_ask's awaitable. `ask` and
  // this rule, with `operation` copied into it, are passed by value, so nothing refers to this
  // function's locals after it returns.
  return answer_session_ask(call, std::move(ask), [operation](const support::Error& error) {
    return steering_answer(operation, error);
  });
}

}  // namespace

// A failure goes through error_response: 400 when the agent cannot compact, 409 while a turn runs
// or waits, and otherwise report_answer.
boost::asio::awaitable<http::Response> compact(Call& call) {
  auto answering = ask_session(
      call, [](engine::SessionHandle& handle) { return engine::compact(handle); },
      Steering::compact);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<http::Response> interrupt(Call& call) {
  auto answering = ask_session(
      call, [](engine::SessionHandle& handle) { return engine::interrupt(handle); },
      Steering::interrupt);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<http::Response> stop_task(Call& call) {
  // The id is copied into an owned string that the lambda captures by value, so the ask carries
  // its own copy across its awaits.
  std::string task_id(call.param("task_id"));
  auto ask = [task_id](engine::SessionHandle& handle)
      -> boost::asio::awaitable<support::Result<void>> {
    // A codex session stops the terminal by this id. Any other driver is sent a Claude
    // StopTaskRequest as a command control request.
    if (handle.driver() == engine::Driver::codex) {
      auto stopping = engine::stop_codex_terminal(handle, task_id);
      co_return co_await std::move(stopping);
    }
    auto stopping = engine::claude_control(handle, harness::control_purpose::Command{},
                                           claude::StopTaskRequest{task_id});
    auto stopped = co_await std::move(stopping);
    // Only success or failure of the reply is kept. The error passes to stop_task's rule, where
    // ControlRefused answers 400.
    if (!stopped) co_return support::failure(std::move(stopped.error()));
    co_return support::success();
  };
  auto answering = ask_session(call, ask, Steering::stop_task);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<http::Response> set_model(Call& call, SetModel body) {
  // The model name is moved out of the by-value body into the lambda, so the ask owns it.
  auto ask = [model = std::move(body.model)](engine::SessionHandle& handle)
      -> boost::asio::awaitable<support::Result<void>> {
    if (handle.driver() == engine::Driver::codex) {
      auto switching = engine::set_codex_model(handle, model);
      co_return co_await std::move(switching);
    }
    // A fresh request id is made on each call and passed to control_rpc alongside the message that
    // carries the same id.
    std::string request_id = claude::new_request_id();
    claude::OutgoingMessage request{
        claude::OutgoingControlRequest{request_id, claude::SetModelRequest{model}}};
    auto switching = engine::control_rpc(handle, harness::control_purpose::SwitchModel{model},
                                         request_id, std::move(request));
    auto switched = co_await std::move(switching);
    if (!switched) co_return support::failure(std::move(switched.error()));
    co_return support::success();
  };
  auto answering = ask_session(call, ask, Steering::set_model);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<http::Response> approve(Call& call, Approval body) {
  // The session is looked up before the decision is checked: a request for
  // a session that does not exist is a 404 whatever else is wrong with it.
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  // Only the exact strings "allow" and "deny" are accepted. Anything else, "Allow" included,
  // answers 400 naming the value received.
  if (body.behavior != "allow" && body.behavior != "deny") {
    co_return plain_text(400, "behavior must be allow or deny, got " + body.behavior);
  }
  engine::ApprovalDecision decision{std::move(body.request_id), body.behavior == "allow",
                                    std::move(body.updated_input),
                                    std::move(body.updated_permissions), std::move(body.message),
                                    std::move(body.author)};
  auto asking = engine::respond_approval(*handle, std::move(decision));
  auto event = co_await std::move(asking);
  // A failure here uses report_answer directly rather than a steering rule: 409 for SessionBusy or
  // a conflict, otherwise 500.
  if (!event) co_return to_response(report_answer(event.error()));
  std::string out;
  // The resulting event is serialized with the session log's writer and returned as a 200 JSON
  // body.
  session_log::write_event(out, event.value());
  co_return json_response(200, std::move(out));
}

}  // namespace darezazivuv::api
