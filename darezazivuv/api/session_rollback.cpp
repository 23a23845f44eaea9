// Rolling a session back to just before one of its user's messages.

#include <nlohmann/json.hpp>

#include "claude-agent-sdk/outgoing.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/rollback_asks.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/payload_reader.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;
namespace harness = session_engine::harness;

// Claude forgets the discarded turns itself: the actor sends the rewind and,
// once claude rewound, appends the rollback event and answers it.
boost::asio::awaitable<support::Result<session_log::LogEvent>> rewind_claude(
    engine::SessionHandle& handle, harness::ClaudeRewindPlan plan) {
  // The same fresh id goes both into the outgoing request and to `control_rpc`.
  std::string request_id = claude::new_request_id();
  claude::OutgoingMessage request{claude::OutgoingControlRequest{
      request_id, claude::RewindConversationRequest{std::move(plan.target_message_uuid),
                                                    std::move(plan.last_seen_user_message_uuid)}}};
  auto rewinding = engine::control_rpc(handle, harness::control_purpose::Rewind{}, request_id,
                                       std::move(request));
  auto rewound = co_await std::move(rewinding);
  // Two failures are possible: the rewind itself, or a returned value that `event_from_value`
  // cannot read as a log event, whose parse message becomes the failure.
  if (!rewound) co_return support::failure(std::move(rewound.error()));
  auto event = session_log::event_from_value(rewound.value());
  if (!event) co_return support::failure(event.error().message);
  co_return std::move(event).value();
}

}  // namespace

// Answers the points as a JSON array of numbers, for example points 3 and 7 as {"points":[3,7]},
// and no points as {"points":[]}. Errors are mapped as rollback-points steering errors.
boost::asio::awaitable<http::Response> rollback_points(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto asking = engine::rollback_points(*std::get<HandlePtr>(found));
  auto points = co_await std::move(asking);
  if (!points) co_return to_response(steering_answer(Steering::rollback_points, points.error()));
  std::string out = "{\"points\":[";
  for (std::size_t i = 0; i < points.value().size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(points.value()[i]);
  }
  out += "]}";
  co_return json_response(200, std::move(out));
}

// The rollback is planned first; the plan's kind decides the path. Codex is reverted by the engine
// to the plan's `to_seq`, while claude is rewound through its control protocol. Both paths yield
// the rollback's log event, which becomes the answer.
boost::asio::awaitable<http::Response> rollback(Call& call, Rollback body) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));

  auto planning = engine::plan_rollback(*handle, body.message_seq, body.last_seen_seq);
  auto plan = co_await std::move(planning);
  if (!plan) co_return to_response(steering_answer(Steering::rollback, plan.error()));

  // Both branches overwrite this, so this failure text is never answered as it stands.
  support::Result<session_log::LogEvent> event = support::failure("no rollback was made");
  if (auto* codex = std::get_if<harness::CodexRollbackPlan>(&plan.value())) {
    auto reverting = engine::rollback_to(*handle, body.message_seq, codex->to_seq);
    event = co_await std::move(reverting);
  } else {
    // Any plan that is not codex's is read as claude's rewind plan and moved into `rewind_claude`.
    auto rewinding = rewind_claude(*handle, std::get<harness::ClaudeRewindPlan>(std::move(plan).value()));
    event = co_await std::move(rewinding);
  }
  // Planning and execution failures both map through the same rollback steering answer.
  if (!event) co_return to_response(steering_answer(Steering::rollback, event.error()));
  std::string out;
  // The body is the rollback event as `write_event` renders it.
  session_log::write_event(out, event.value());
  co_return json_response(200, std::move(out));
}

}  // namespace darezazivuv::api
