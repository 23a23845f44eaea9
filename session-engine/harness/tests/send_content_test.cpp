// Sending a user's message to a claude session: what the log records, what
// claude reads, and what the sender is answered when the delivery fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"

namespace send_content_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;
using Actor = support::ActorRef<harness::HarnessMessage>;

// Asks `actor` to send `content`; the answer, or the delivery failure as text.
boost::asio::awaitable<support::Result<session_log::LogEvent>> send(
    const Actor& actor, json content, std::chrono::steady_clock::duration limit = kWaitLimit,
    std::vector<session_log::UserUpload> uploads = {}) {
  using Answer = support::Result<session_log::LogEvent>;
  auto asked = actor.ask<Answer>(
      [&](support::Reply<Answer> reply) {
        return harness::SendContent{std::move(content), std::move(uploads), std::string("ana"),
                                    false, std::move(reply)};
      },
      limit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

class SendContentClaude : public HarnessFixture {
 protected:
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }
  std::optional<std::string> title() {
    auto row = session_log::catalog::session(*catalog_, session_id_);
    EXPECT_TRUE(row && row.value());
    return row && row.value() ? row.value()->title : std::nullopt;
  }
};

// The agent reads initialize, then every line to its end.
json reading_agent() { return json::array({{{"read", 1}}}); }

TEST_F(SendContentClaude, AMessageIsRecordedThenWrittenAndAnsweredWithItsEvent) {
  ScriptedAgent agent(root(), "claude", reading_agent());
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  const json first = json::array({{{"type", "text"}, {"text", "  fix   the\n build  "}}});
  const std::vector<session_log::UserUpload> uploads = {
      {"b1", "cat.png", "image/png", 3, (root() / "uploads" / "cat.png").string()}};
  run([&]() -> boost::asio::awaitable<void> {
    // No process yet: the send starts claude first.
    auto sent = co_await send(actor, first, kWaitLimit, uploads);
    CO_ASSERT_OK(sent);
    const auto* message = sent.value().payload.get_if<EventPayload::UserMessage>();
    CO_ASSERT_TRUE(message != nullptr);
    EXPECT_EQ(message->content, first);
    EXPECT_EQ(message->author, "ana");
    CO_ASSERT_TRUE(message->uploads.size() == 1u);
    EXPECT_EQ(message->uploads[0].path, uploads[0].path);
    EXPECT_FALSE(message->mid_turn) << "nothing ran when it was sent";
    // The first message's turn is still running: the second joins it.
    auto second = co_await send(actor, "and the tests");
    CO_ASSERT_OK(second);
    EXPECT_TRUE(second.value().payload.get_if<EventPayload::UserMessage>()->mid_turn);
    EXPECT_TRUE(co_await agent_read(agent, 3));
    actor.stop();
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u) << "one process serves both messages";
  const auto lines = runs[0].stdin_values();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["type"], "user");
  EXPECT_EQ(lines[1]["message"]["role"], "user");
  EXPECT_EQ(lines[1]["message"]["content"], first);
  EXPECT_EQ(lines[2]["message"]["content"], "and the tests");
  // The first message names the session; the second leaves the title alone.
  EXPECT_EQ(title(), "fix the build");
  // Two messages; the turn still ran when the actor stopped.
  const auto logged = events();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].payload.get_if<EventPayload::UserMessage>()->content, first);
  EXPECT_TRUE(logged[2].payload.get_if<EventPayload::AgentError>() != nullptr);
}

TEST_F(SendContentClaude, TheTitleIsDerivedOnlyWhileTheSessionHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // a person's title
    json content;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a person's title stays", "Mine", "hello there", "Mine"},
      {"only the uploads block gives none", std::nullopt,
       "<user-uploads>\n- a.png\n</user-uploads>", std::nullopt},
      {"cut to 200 characters", std::nullopt, std::string(250, 'x'), std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_log::catalog::upsert_open_session(
        *catalog_, session_log::OpenSession{.id = session_id_, .cwd = work_dir().string()}));
    if (c.existing)
      ASSERT_TRUE(session_log::catalog::set_user_title(*catalog_, session_id_, *c.existing));
    ScriptedAgent agent(root(), "claude-" + std::to_string(&c - cases.data()), reading_agent());
    auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      auto sent = co_await send(actor, c.content);
      EXPECT_TRUE(sent.has_value());
      actor.stop();
    });
    EXPECT_EQ(title(), c.expected);
    ioc_.restart();
    ASSERT_TRUE(session_log::catalog::delete_session(*catalog_, session_id_));
  }
}

TEST_F(SendContentClaude, AFailedWriteStopsClaudeAndRecordsTheFailure) {
  // Claude closes its input and keeps running: the next write fails.
  ScriptedAgent agent(
      root(), "claude",
      json::array({{{"read", 1}}, {{"close_stdin", true}}, {{"ignore_eof", true}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    EXPECT_TRUE(co_await eventually([&] {
      auto runs = agent.runs();
      return !runs.empty() && runs.back().saw_eof;
    }));
    auto sent = co_await send(actor, "hello");
    CO_ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "failed to deliver claude message");
    // The write's error stays attached as the cause.
    EXPECT_EQ(sent.error().full(),
              "failed to deliver claude message: failed to write to claude stdin: Broken pipe");
    actor.stop();
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid)) << "the process was stopped";
  const auto logged = events();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].payload.get_if<EventPayload::UserMessage>() != nullptr);
  const auto* failed = logged[1].payload.get_if<EventPayload::MessageFailed>();
  ASSERT_TRUE(failed != nullptr);
  EXPECT_EQ(failed->message_seq, logged[0].seq);
  EXPECT_EQ(failed->reason, "failed to deliver claude message");
}

TEST_F(SendContentClaude, AWriteThatHangsTimesOutAndAnAbandonedSendLeavesNoTrace) {
  // Claude stops reading after initialize; a message larger than the pipe
  // can hold blocks its write until the delivery bound passes.
  ScriptedAgent agent(root(), "claude", json::array({{{"read", 1}}, {{"sleep_ms", 600000}}}));
  auto config = claude_config(agent);
  config.delivery_bound = 500ms;
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    support::Result<session_log::LogEvent> hung = support::failure("not answered");
    auto hanging = [&]() -> boost::asio::awaitable<void> {
      hung = co_await send(actor, std::string(1 << 20, 'x'));
    };
    support::testing::spawn_checked(ioc_, hanging());
    // Queued behind the hanging write; its asker gives up long before.
    auto abandoned = co_await send(actor, "too late", 50ms);
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_TRUE(co_await eventually(
        [&] { return hung.has_error() && hung.error().message() != "not answered"; }));
    EXPECT_EQ(hung.error().message(), "claude message delivery timed out");
    // The actor still runs, so only the timeout itself can have ended it.
    const auto running = agent.runs();
    CO_ASSERT_TRUE(running.size() == 1u);
    EXPECT_FALSE(group_alive(running[0].pid)) << "the hung process was left running";
    actor.stop();
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid)) << "the hung process was stopped";
  const auto logged = events();
  ASSERT_EQ(logged.size(), 2u) << "the abandoned message was never recorded";
  const auto* failed = logged[1].payload.get_if<EventPayload::MessageFailed>();
  ASSERT_TRUE(failed != nullptr);
  EXPECT_EQ(failed->message_seq, logged[0].seq);
  EXPECT_EQ(failed->reason, "claude message delivery timed out");
}

}  // namespace
}  // namespace send_content_test
