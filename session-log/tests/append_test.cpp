/*
 * Exercises the session log's append paths through the StoreTest fixture: a batch takes
 * consecutive seqs after the head and maps its identity to its last event, created_at text is
 * normalised to UTC with a "+00:00" offset or replaced by the clock's time, and a failure anywhere
 * in a batch stores, maps and broadcasts nothing. Subscribers receive committed events in order
 * through a bounded channel that reports how many it dropped. A separate generation cell carries a
 * single integer that receivers poll for changes.
 */
#include "session-log/tests/store_fixture.hpp"
#include "support/time_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace session_log::testing {
namespace {

using namespace std::chrono_literals;

class AppendTest : public StoreTest {};


// Ten events fill seqs 1 to 10 first, so the three-event batch must land at 11, 12 and 13, and the
// identity points at 13, the last of them.
TEST_F(AppendTest, BatchTakesSeqsFromTheHeadAndMapsItsIdentity) {
  auto log = open();
  ASSERT_EQ(append_all(*log, std::vector<EventPayload>(10, interrupted())), 10);
  auto events = pending({user("a"), interrupted(), user("c")});
  events[1].stream = "toolu_1";
  auto stored = log->append_events(std::move(events), "rec-1");
  ASSERT_TRUE(stored) << stored.error().full();
  ASSERT_EQ(stored.value().size(), 3u);
  EXPECT_EQ(stored.value()[0].seq, 11);
  EXPECT_EQ(stored.value()[1].seq, 12);
  EXPECT_EQ(stored.value()[1].stream, "toolu_1");
  EXPECT_EQ(stored.value()[2].seq, 13);
  EXPECT_EQ(stored.value()[2].payload, user("c"));
  EXPECT_EQ(log->seq_for_jsonl_uuid("rec-1").value(), 13);
  // The raw row shows that the event type column comes from the payload and that the per-event
  // stream survives into storage.
  EXPECT_EQ(scalar(*log, "SELECT event_type || '|' || payload || '|' || ifnull(stream, 'NULL') "
                         "FROM events WHERE seq = 12"),
            "interrupted|{\"type\":\"interrupted\"}|toolu_1");

  // A later batch under the same identity takes the mapping over.
  ASSERT_TRUE(log->append_events(pending({interrupted()}), "rec-1"));
  // The extra batch lands at seq 14, and the mapping moves from 13 to 14 rather than adding a
  // second row.
  EXPECT_EQ(log->seq_for_jsonl_uuid("rec-1").value(), 14);
}

TEST_F(AppendTest, Timestamps) {
  // The manual clock carries nanoseconds, so the fallback cases can be told apart from parsed text
  // by their nine fractional digits.
  const auto now = support::Clock::SystemTime(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1)) +
                   12h + 34min + 56s + 789012300ns;
  support::ManualClock clock(now);
  auto log = open(clock);
  struct Case {
    const char* name;
    std::optional<std::string_view> created_at;
    const char* stored;
  };
  // A Z suffix keeps its millisecond precision and becomes +00:00; an offset is shifted to UTC
  // (14:34:56+02:00 becomes 12:34:56+00:00); text that does not parse and no text at all both fall
  // back to the clock.
  const Case cases[] = {
      {"utc with Z", "2025-06-01T12:34:56.789Z", "2025-06-01T12:34:56.789+00:00"},
      {"offset", "2025-06-01T14:34:56+02:00", "2025-06-01T12:34:56+00:00"},
      {"unreadable", "yesterday", "2025-06-01T12:34:56.789012300+00:00"},
      {"absent", std::nullopt, "2025-06-01T12:34:56.789012300+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both events of a batch share the one normalised created_at, which the loop below checks
    // event by event.
    auto stored = log->append_batch(EventBatch{pending({user("a"), user("b")}), std::nullopt, c.created_at});
    ASSERT_TRUE(stored);
    for (const auto& event : stored.value()) EXPECT_EQ(event.created_at, c.stored);
    // Reading the newest row back proves the normalised text, not the input, is what the table
    // holds.
    EXPECT_EQ(scalar(*log, "SELECT created_at FROM events ORDER BY seq DESC LIMIT 1"), c.stored);
  }
  // The single-event import path normalises the same way, padding ".5" to ".500".
  auto single = log->append_imported(std::nullopt, user("x"), "2025-06-01T12:34:56.5Z");
  ASSERT_TRUE(single);
  EXPECT_EQ(single.value().created_at, "2025-06-01T12:34:56.500+00:00");
}

TEST_F(AppendTest, EmptyBatch) {
  auto log = open();
  // An empty batch with no identity is a successful no-op, while an identity with nothing to name
  // is an error and writes no mapping row.
  auto nothing = log->append_events({}, std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing.value().empty());
  auto refused = log->append_events({}, "rec");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot map a jsonl identity without an event");
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM jsonl_map"), "0");
}

TEST_F(AppendTest, FailureInsideABatchStoresAndSendsNothing) {
  struct Case {
    const char* name;
    EventPayload bad;
    const char* message;
  };
  // One case fails before SQL runs, in serialisation of a payload nested 200 levels deep; the
  // other fails inside SQL through the trigger below that aborts any insert whose payload contains
  // "boom".
  const Case cases[] = {
      {"payload too deep to read back", EventPayload::UserMessage{.content = nested(200)},
       "failed to serialize payload"},
      {"insert refused", user("boom"), "failed to append event batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto log = store::connect_and_migrate(kSessionId, dir.path() / "log.db").value();
    exec(*log,
         "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%boom%' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_EQ(append_all(*log, {user("a"), user("b")}), 2);
    auto receiver = log->subscribe();
    // The bad event sits between two good ones, so a store that committed per event would leave
    // user("c") behind.
    auto failed = log->append_events(pending({user("c"), c.bad, user("d")}), "rec");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(scalar(*log, "SELECT count(*) FROM events"), "2");
    EXPECT_EQ(scalar(*log, "SELECT count(*) FROM jsonl_map"), "0");
    EXPECT_TRUE(receiver.try_recv().is_empty());
    // The next append gets seq 3, so the failed batch consumed no seqs.
    auto next = log->append(std::nullopt, user("e"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next.value().seq, 3);
  }
}

TEST_F(AppendTest, SubscribersGetCommittedEventsOnceInOrder) {
  auto log = open();
  ASSERT_TRUE(log->append(std::nullopt, user("before anyone listens")));
  // Subscribing after the first append means that event is never delivered; only the three
  // appended later arrive.
  auto receiver = log->subscribe();
  auto stored = log->append_events(pending({user("a"), interrupted(), user("c")}), std::nullopt);
  ASSERT_TRUE(stored);
  for (const auto& event : stored.value()) {
    auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    // Received events compare equal to the returned ones as whole values, not only by seq.
    EXPECT_EQ(**got, event);
  }
  EXPECT_TRUE(receiver.try_recv().is_empty());
  auto late = log->subscribe();
  // A subscriber that joins after delivery gets no replay of earlier events.
  EXPECT_TRUE(late.try_recv().is_empty());

  // Another handle on the same database neither sends to nor receives from it.
  auto other = open();
  // The channel belongs to the handle, not to the database file.
  auto other_receiver = other->subscribe();
  ASSERT_TRUE(log->append(std::nullopt, user("d")));
  EXPECT_TRUE(other_receiver.try_recv().is_empty());
}

TEST_F(AppendTest, BroadcastComesAfterTheCommit) {
  // A receiver woken by the broadcast reads the event back at once through
  // another handle: were the event sent before its commit, the read would
  // miss it.
  auto log = open();
  auto reader = open();
  boost::asio::io_context io;
  auto receiver = log->subscribe();
  constexpr int kEvents = 200;
  auto checked = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        int visible = 0;
        for (int i = 0; i < kEvents; ++i) {
          // A missing value ends the loop early, which leaves the count short of kEvents and fails
          // the final check.
          auto got = co_await receiver.recv();
          if (!got.has_value()) break;
          // The read goes through the second handle, so it sees only what the writer has
          // committed.
          auto found = reader->events_from((*got)->seq);
          if (found && !found.value().empty() && found.value().front().seq == (*got)->seq) ++visible;
        }
        co_return visible;
      },
      boost::asio::use_future);
  // The io_context runs the coroutine on its own thread while this thread appends, so reads race
  // the writer.
  std::thread io_thread([&] { io.run(); });
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(log->append(std::nullopt, user(std::to_string(i))));
  // Bounding the wait turns a lost event into a failure rather than a hung test.
  ASSERT_EQ(checked.wait_for(30s), std::future_status::ready);
  io_thread.join();
  EXPECT_EQ(checked.get(), kEvents);
}

TEST_F(AppendTest, ReceiverFarBehindIsToldHowManyItMissed) {
  auto log = open();
  auto receiver = log->subscribe();
  std::vector<PendingEvent> events;
  for (int i = 0; i < 300; ++i) events.push_back({std::nullopt, user(std::to_string(i))});
  // With seqs 1 to 300 pushed at once, the channel keeps only its capacity's worth of the newest
  // events.
  ASSERT_TRUE(log->append_events(std::move(events), std::nullopt));
  auto lagged = receiver.try_recv();
  ASSERT_TRUE(lagged.is_lagged());
  // The first receive reports the drop instead of an event; the next value, seq 45, means 44 of
  // the oldest were discarded.
  EXPECT_EQ(lagged.missed(), 300u - kEventChannelCapacity);
  auto next = receiver.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->seq, 45);
}

TEST_F(AppendTest, GenerationCell) {
  auto log = open();
  auto receiver = log->subscribe_generation();
  // The cell starts at 0 and does not count as changed until the first set.
  EXPECT_EQ(receiver.borrow(), 0);
  EXPECT_FALSE(receiver.has_changed());
  log->set_generation(42);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow(), 42);
}

}  // namespace
}  // namespace session_log::testing
