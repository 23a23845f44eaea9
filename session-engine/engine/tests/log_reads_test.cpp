#include "session-engine/engine/log_reads.hpp"

#include <gtest/gtest.h>

#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-log/session_db.hpp"
#include "session-log/transcript_page.hpp"

namespace engine_test {
namespace {

using boost::asio::awaitable;
using session_log::EventPayload;
using session_log::LogEvent;
using Seqs = std::vector<std::int64_t>;

Seqs seqs_of(const std::vector<LogEvent>& events) {
  Seqs out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

class LogReads : public EngineFixture {};

// Nine events: a completed turn, a tool call and its result, a rollback that
// cuts two of them off, and a second completed turn.
void fill(session_log::SessionLog& log) {
  const std::vector<EventPayload> payloads = {
      EventPayload::UserMessage{.content = "one"},
      EventPayload::TurnCompleted{.subtype = "success"},
      EventPayload::UserMessage{.content = "two"},
      EventPayload::AssistantMessage{
          .message_id = "m1",
          .model = "m",
          .content = nlohmann::json::array(
              {{{"type", "tool_use"}, {"id", "A"}, {"name", "Bash"}, {"input", nlohmann::json::object()}}})},
      EventPayload::ToolResult{.tool_use_id = "A", .name = "Bash", .output = "ok"},
      EventPayload::UserMessage{.content = "cut"},
      EventPayload::Rollback{.to_seq = 5},
      EventPayload::UserMessage{.content = "three"},
      EventPayload::TurnCompleted{.subtype = "success"},
  };
  for (const auto& payload : payloads) ASSERT_TRUE(log.append(std::nullopt, payload));
}

// Every read goes to the log directly: it answers the same as the log's own
// operation, and still does once the session's actor has stopped.
TEST_F(LogReads, ForwardToTheLogWithoutTheActor) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), {}, std::nullopt,
                                           Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    const HandlePtr handle = opened.value();
    auto& log = *handle->log();
    fill(log);
    co_await handle->stop_and_wait();

    AWAIT_INTO(before, engine::history_before(*handle, 9, 3));
    CO_ASSERT_TRUE(before.has_value());
    EXPECT_EQ(seqs_of(before.value()), (Seqs{6, 7, 8}));
    AWAIT_INTO(after, engine::history_after(*handle, 0, 2));
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(seqs_of(after.value()), (Seqs{1, 2}));
    AWAIT_INTO(head, engine::head_seq(*handle));
    CO_ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head.value(), 9);
    AWAIT_INTO(tail, engine::tail_start(*handle, 1));
    CO_ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail.value(), 3);
    AWAIT_INTO(later, engine::newest_later_seq(*handle, 9));
    CO_ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later.value(), 5);

    AWAIT_INTO(index, engine::effective_ranges(*handle));
    CO_ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index.value().watermark(), 9);
    EXPECT_EQ(index.value().last_rollback_seq(), 7);
    // The page is built against the copy it is given, not a fresh one: an
    // event appended after the copy was taken stays out of it.
    CO_ASSERT_TRUE(log.append(std::nullopt, EventPayload::UserMessage{.content = "four"}).has_value());
    AWAIT_INTO(page, engine::transcript_page(*handle, std::nullopt, index.value(), 40));
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page.value().head, 9);
    EXPECT_EQ(seqs_of(page.value().events), (Seqs{1, 2, 3, 4, 5, 8, 9}));
  });
}

// Both attaches subscribe to the generation and to the log before reading:
// what follows the read arrives on the receivers, and the generation current
// at the attach counts as seen.
TEST_F(LogReads, AttachesSubscribeBeforeTheyRead) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), {}, std::nullopt,
                                           Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    const HandlePtr handle = opened.value();
    auto& log = *handle->log();
    fill(log);

    AWAIT_INTO(from, engine::attach_from(*handle, 6));
    CO_ASSERT_TRUE(from.has_value());
    EXPECT_EQ(seqs_of(from.value().backlog), (Seqs{6, 7, 8, 9}));
    AWAIT_INTO(window, engine::attach_window(*handle, 1));
    CO_ASSERT_TRUE(window.has_value());
    EXPECT_EQ(seqs_of(window.value().page.events), (Seqs{8, 9}));
    EXPECT_EQ(window.value().page.head, 9);
    EXPECT_FALSE(from.value().generation.has_changed());
    EXPECT_FALSE(window.value().generation.has_changed());

    CO_ASSERT_TRUE(log.append(std::nullopt, EventPayload::UserMessage{.content = "four"}).has_value());
    log.set_generation(10);
    for (auto* receiver : {&from.value().log, &window.value().log}) {
      auto received = receiver->try_recv();
      CO_ASSERT_TRUE(received.has_value());
      EXPECT_EQ((*received)->seq, 10);
    }
    EXPECT_TRUE(from.value().generation.has_changed());
    EXPECT_TRUE(window.value().generation.has_changed());
    EXPECT_EQ(window.value().generation.borrow(), 10);
  });
}

}  // namespace
}  // namespace engine_test
