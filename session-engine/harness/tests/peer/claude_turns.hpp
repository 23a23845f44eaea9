#pragma once
// Driving the real claude through a session actor as a client does: a
// message sent, each permission request answered, the live updates followed
// to the turn's result, and every update checked against the session's log
// at the moment it arrives.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "claude-agent-sdk/event.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-log/session_db.hpp"

namespace harness_test::claude_turns {

namespace harness = session_engine::harness;
using Clock = std::chrono::steady_clock;
using Actor = support::ActorRef<harness::HarnessMessage>;
using Live = support::BroadcastReceiver<harness::LiveUpdate>;

// One turn as a client runs it.
struct TurnPlan {
  std::string text;
  // Whether to allow the tool a permission request names.
  std::function<bool(const std::string& tool)> allow;
  std::optional<std::string> deny_message;  // the reason given with a denial
  // Interrupts the turn once claude has begun to stream its answer.
  bool interrupt_when_streaming = false;
};

// What the client saw of one turn.
struct TurnSeen {
  std::int64_t message_seq = 0;           // of the turn's `user_message`
  std::vector<std::string> asked;         // the tools of permission requests, in order
  std::vector<std::string> texts;         // the assistant's text blocks, in order
  std::optional<std::string> result;      // the subtype of the turn's result
  std::vector<std::string> ahead_of_log;  // updates that came before their record was logged
  bool interrupted = false;               // the interrupt was sent and taken
  Clock::time_point sent_at{};
  Clock::time_point taken_at{};  // the send's answer: logged and written to claude
  std::optional<Clock::time_point> first_text_at;  // the first text delta at the listener
};

// The events of `log` up to `last_seq`.
inline std::vector<session_log::LogEvent> logged_up_to(session_log::SessionLog& log,
                                                       std::int64_t last_seq) {
  auto events = log.events_from(1);
  EXPECT_TRUE(events) << events.error();
  std::vector<session_log::LogEvent> out;
  if (!events) return out;
  for (auto& event : events.value()) {
    if (event.seq <= last_seq) out.push_back(std::move(event));
  }
  return out;
}

// Whether an `assistant_message` of `events` holds a content block whose
// member `key` is `value`.
inline bool logged_block(const std::vector<session_log::LogEvent>& events, const char* key,
                         const std::string& value) {
  for (const auto& event : events) {
    const auto* message = event.payload.get_if<session_log::EventPayload::AssistantMessage>();
    if (message == nullptr || !message->content->is_array()) continue;
    for (const auto& block : *message->content) {
      if (block.is_object() && block.value(key, nlohmann::json()) == value) return true;
    }
  }
  return false;
}

// What of `event` the log (`events`, up to the update's seq) lacks; none when
// it holds all of it. Assistant blocks, permission requests and the turn's
// end are checked; other events record nothing a client must find.
inline std::optional<std::string> missing_from_log(const claude::Event& event,
                                                   const std::vector<session_log::LogEvent>& events,
                                                   std::int64_t message_seq) {
  if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    for (const auto& block : assistant->message.content) {
      if (const auto* text = std::get_if<claude::TextBlock>(&block)) {
        if (!logged_block(events, "text", text->text)) return "assistant text " + text->text;
      } else if (const auto* tool = std::get_if<claude::ToolUseBlock>(&block)) {
        if (!logged_block(events, "id", tool->id)) return "tool call " + tool->id;
      }
    }
  } else if (const auto* request = std::get_if<claude::ControlRequestEvent>(&event)) {
    if (std::holds_alternative<claude::CanUseTool>(request->request)) {
      for (const auto& logged : events) {
        const auto* asked = logged.payload.get_if<session_log::EventPayload::ApprovalRequested>();
        if (asked != nullptr && asked->request_id == request->request_id) return std::nullopt;
      }
      return "permission request " + request->request_id;
    }
  } else if (std::holds_alternative<claude::ResultEvent>(event)) {
    for (const auto& logged : events) {
      if (logged.seq > message_seq &&
          logged.payload.is<session_log::EventPayload::TurnCompleted>()) {
        return std::nullopt;
      }
    }
    return "turn result";
  }
  return std::nullopt;
}

// Sends `plan.text` and follows the turn to its result (or `limit`).
inline boost::asio::awaitable<TurnSeen> run_turn(const Actor& actor, Live& live,
                                                 session_log::SessionLog& log, TurnPlan plan,
                                                 std::chrono::seconds limit = std::chrono::seconds(90)) {
  using namespace std::chrono_literals;
  TurnSeen seen;
  // What came before this turn is not part of it.
  for (auto update = live.try_recv(); !update.is_empty() && !update.is_closed();
       update = live.try_recv()) {
  }
  seen.sent_at = Clock::now();
  auto sending = actor.ask<support::Result<session_log::LogEvent>>(
      [&](harness::SendReply reply) {
        return harness::SendContent{nlohmann::json(plan.text), {}, std::nullopt, false,
                                    std::move(reply)};
      },
      60s);
  auto sent = co_await std::move(sending);
  if (!sent || !sent.value()) {
    ADD_FAILURE() << "the message was not taken: "
                  << (sent ? sent.value().error().full() : support::describe(sent.error()));
    co_return seen;
  }
  seen.taken_at = Clock::now();
  seen.message_seq = sent.value().value().seq;

  const auto deadline = Clock::now() + limit;
  // Polled, every millisecond at most: a receive cannot be raced against a
  // timer.
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!seen.result && Clock::now() < deadline) {
    auto received = live.try_recv();
    if (received.is_closed()) break;
    if (received.is_empty()) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
      continue;
    }
    if (received.is_lagged()) {
      ADD_FAILURE() << "the listener lost " << received.missed() << " updates";
      continue;
    }
    const harness::LiveUpdate& update = *received;
    const auto arrived = Clock::now();
    if (auto missing = missing_from_log(update.event, logged_up_to(log, update.last_seq),
                                        seen.message_seq)) {
      seen.ahead_of_log.push_back(*missing);
    }
    const auto& event = update.event;
    if (const auto* stream = std::get_if<claude::StreamEventEnvelope>(&event)) {
      const auto* delta = std::get_if<claude::ContentBlockDelta>(&stream->event);
      if (!seen.first_text_at && delta != nullptr &&
          std::holds_alternative<claude::TextDelta>(delta->delta)) {
        seen.first_text_at = arrived;
      }
      if (plan.interrupt_when_streaming && !seen.interrupted &&
          std::holds_alternative<claude::MessageStartEvent>(stream->event)) {
        auto interrupting = actor.ask<support::Result<void>>(
            [](support::Reply<support::Result<void>> reply) {
              return harness::Interrupt{std::move(reply)};
            },
            30s);
        auto interrupted = co_await std::move(interrupting);
        seen.interrupted = interrupted && interrupted.value();
        EXPECT_TRUE(seen.interrupted) << "the interrupt was not taken";
      }
    } else if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
      for (const auto& block : assistant->message.content) {
        if (const auto* text = std::get_if<claude::TextBlock>(&block)) seen.texts.push_back(text->text);
      }
    } else if (const auto* request = std::get_if<claude::ControlRequestEvent>(&event)) {
      if (const auto* tool = std::get_if<claude::CanUseTool>(&request->request)) {
        seen.asked.push_back(tool->tool_name);
        const bool allow = plan.allow ? plan.allow(tool->tool_name) : true;
        auto answering = actor.ask<support::Result<session_log::LogEvent>>(
            [&](support::Reply<support::Result<session_log::LogEvent>> reply) {
              return harness::RespondApproval{request->request_id,
                                              allow,
                                              std::nullopt,
                                              std::nullopt,
                                              allow ? std::nullopt : plan.deny_message,
                                              std::string("peer-test"),
                                              std::move(reply)};
            },
            30s);
        auto answered = co_await std::move(answering);
        EXPECT_TRUE(answered && answered.value()) << "the decision was not delivered";
      }
    } else if (const auto* result = std::get_if<claude::ResultEvent>(&event)) {
      seen.result = result->subtype;
    }
  }
  EXPECT_TRUE(seen.result) << "the turn \"" << plan.text << "\" never ended";
  co_return seen;
}

// The text of a request's conversation: every message, as JSON text.
inline std::string conversation_text(const claude_test::Exchange& exchange) {
  return exchange.body.value("messages", nlohmann::json::array()).dump();
}

// The model request of the turn that sent `text` at `since`: the first one
// after it that gives the model that text to answer.
inline const claude_test::Exchange* turn_request(const std::vector<claude_test::Exchange>& exchanges,
                                                 const std::string& text, Clock::time_point since) {
  for (const auto& exchange : exchanges) {
    if (exchange.arrived < since) continue;
    if (claude_test::turn_input(exchange.body).text.find(text) != std::string::npos) return &exchange;
  }
  return nullptr;
}

}  // namespace harness_test::claude_turns
