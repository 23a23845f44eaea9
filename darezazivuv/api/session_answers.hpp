#pragma once
// How a session handler finds its session and turns a failure report into an
// answer: the two steps every session endpoint shares.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/responses.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {
class Engine;
class SessionHandle;
}

namespace darezazivuv::api {

using HandlePtr = std::shared_ptr<session_engine::engine::SessionHandle>;

// 409 for a report that is or wraps a `SessionBusy` (or is a conflict, as a
// session being closed answers an open), else 500; the body is the report's
// full form either way.
ErrorAnswer report_answer(const support::Error& error);

// An agent's (or the handle's) refusal, `ControlRefused`, is the client's to
// fix: 400 with the refusal's own text alone. Anything else as
// `report_answer`.
ErrorAnswer control_error_answer(const support::Error& error);

// The rule of the operations that compact: a refused compaction answers
// with the refusal's own message alone, 400 for a session whose agent cannot
// compact and 409 while a turn runs or waits; any other report as
// `report_answer` answers it.
ErrorAnswer error_response(const support::Error& error);

// The operations that steer a session's turn. Each answers a failure by a
// rule of its own, since they differ in which refusals are the client's to
// fix.
enum class Steering { compact, interrupt, stop_task, set_model, rollback_points, rollback };

// How `operation` answers the failure `error`:
//   compact    a compaction refusal as `error_response` answers it;
//   stop_task  `ControlRefused` 400 with the report's outermost message;
//   rollback   `InvalidRollbackTarget` 400 and `RollbackRefused` 409 with the
//              full text, `ControlRefused` 400 with the outermost message;
// and everything else (all of it in `interrupt`, `set_model` and
// `rollback_points`) as `report_answer`: `SessionBusy` 409, the rest 500.
ErrorAnswer steering_answer(Steering operation, const support::Error& error);

// 404 "unknown session {id}", the id in hyphenated lower-case form.
ErrorAnswer unknown_session(const support::Uuid& id);

// The session of the path's `{id}`: the open one, or the one resumed from its
// catalog row; 404 when the catalog has none, `report_answer` of a failure.
boost::asio::awaitable<std::variant<HandlePtr, ErrorAnswer>> session_handle(Call& call);
// The same for session `id` of `engine`.
boost::asio::awaitable<std::variant<HandlePtr, ErrorAnswer>> session_handle(
    session_engine::engine::Engine& engine, const support::Uuid& id);

// Finds the session of the path's `{id}` and runs `ask` on it (an awaitable
// of a result without a value): no error answers 204, an error is answered by
// `refusal(error)`.
template <class Ask, class Refusal>
boost::asio::awaitable<http::Response> answer_session_ask(Call& call, Ask ask, Refusal refusal) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  auto asking = ask(*handle);
  auto outcome = co_await std::move(asking);
  if (!outcome) co_return to_response(refusal(outcome.error()));
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
