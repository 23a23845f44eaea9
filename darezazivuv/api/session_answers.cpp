/*
 * Turns session-engine failure reports into a status and text, and finds the session a request
 * names. report_answer is the fallback that the other mappings end in. control_error_answer and
 * error_response each handle one refusal kind first, and steering_answer picks the rule for each
 * operation. session_handle attaches through the engine and turns its two-layer result into a
 * handle, a 404, or a mapped failure.
 */
#include "darezazivuv/api/session_answers.hpp"

#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/harness/harness_error.hpp"

namespace darezazivuv::api {

ErrorAnswer report_answer(const support::Error& error) {
  // A session being closed refuses an open with a conflict of its own.
  const bool busy =
      session_engine::harness::find_refusal(error) == session_engine::harness::Refusal::SessionBusy ||
      error.kind() == support::ErrorKind::conflict;
  return {busy ? 409u : 500u, error.full()};
}

ErrorAnswer control_error_answer(const support::Error& error) {
  if (session_engine::harness::find_refusal(error) ==
      session_engine::harness::Refusal::ControlRefused) {
    // Only the outermost message is sent here, not the full form that report_answer uses.
    return {400, error.message()};
  }
  return report_answer(error);
}

ErrorAnswer error_response(const support::Error& error) {
  if (auto which = session_engine::harness::find_compact_refusal(error)) {
    const bool unsupported = *which == session_engine::harness::CompactRefusal::UnsupportedDriver;
    return {unsupported ? 400u : 409u, error.message()};
  }
  return report_answer(error);
}

ErrorAnswer steering_answer(Steering operation, const support::Error& error) {
  namespace harness = session_engine::harness;
  switch (operation) {
    case Steering::compact:
      return error_response(error);
    case Steering::stop_task:
      return control_error_answer(error);
    case Steering::rollback:
      // A report with no refusal counts as SessionBusy, which reaches the default case and
      // therefore report_answer.
      switch (harness::find_refusal(error).value_or(harness::Refusal::SessionBusy)) {
        case harness::Refusal::InvalidRollbackTarget:
          return {400, error.full()};
        case harness::Refusal::RollbackRefused:
          return {409, error.full()};
        case harness::Refusal::ControlRefused:
          return {400, error.message()};
        default:
          return report_answer(error);
      }
    case Steering::interrupt:
    case Steering::set_model:
    case Steering::rollback_points:
      // These three leave the switch and reach report_answer below.
      break;
  }
  return report_answer(error);
}

ErrorAnswer unknown_session(const support::Uuid& id) {
  return {404, "unknown session " + id.to_string()};
}

boost::asio::awaitable<std::variant<HandlePtr, ErrorAnswer>> session_handle(Call& call) {
  auto finding = session_handle(*call.state.engine, *call.id);
  co_return co_await std::move(finding);
}

boost::asio::awaitable<std::variant<HandlePtr, ErrorAnswer>> session_handle(
    session_engine::engine::Engine& engine, const support::Uuid& id) {
  auto attaching = engine.attach(id, claude::ClaudeOptions{});
  auto attached = co_await std::move(attaching);
  // The result has two layers. An error means the attach itself failed and is mapped by
  // report_answer. A success holding nothing means no such session exists, which answers 404.
  if (!attached) co_return report_answer(attached.error());
  if (!attached.value()) co_return unknown_session(id);
  co_return std::move(*attached.value());
}

}  // namespace darezazivuv::api
