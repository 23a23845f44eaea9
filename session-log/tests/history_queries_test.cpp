/*
 * Exercises the read side of SessionLog on stored rows: descending and ascending history pages,
 * the start of the tail window, lookups of the newest event of given types, and subscriptions.
 * Each subscription pairs a backlog read with a receiver for later appends. Logs come from the
 * StoreTest fixture or from store::connect_and_migrate on a fresh file, and append_all fills them
 * from payload builders, optionally under a side stream. Several tests check that rollbacks, and
 * the events they cut off, still count as stored rows. The window subscription, by contrast, works
 * on effective events only.
 */
#include "session-log/tests/event_printers.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "session-log/transcript_page.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace session_log::testing {
namespace {

using Seqs = std::vector<std::int64_t>;

// Reduces events to their seqs, so page contents compare as plain vectors.
Seqs seqs_of(const std::vector<LogEvent>& events) {
  Seqs out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

EventPayload turn_completed() { return EventPayload::TurnCompleted{.subtype = "success"}; }

class HistoryTest : public StoreTest {
 protected:
  // Ten stored rows: a side chain (3, 4), a result, two events that the
  // rollback at 8 cuts off (6, 7), and a completed turn.
  std::shared_ptr<SessionLog> rolled_back_log() {
    // Resulting seqs: 1 user, 2 assistant using tool A, 3 and 4 under stream A, 5 the result of A,
    // 6 and 7 user and assistant, 8 rollback(5), 9 user, 10 turn_completed.
    auto log = open();
    append_all(*log, {user("q"), assistant("m1", {tool_use_block("A")})});
    append_all(*log, {assistant("s1", {text_block("inside")}), tool_result("S")}, "A");
    append_all(*log, {tool_result("A"), user("cut"), assistant_text("m2", "cut too"), rollback(5),
                      user("again"), turn_completed()});
    return log;
  }
};

// Pages are the stored rows, ascending in both directions, rollbacks and the
// events they cut off included, side chains under their stream.
TEST_F(HistoryTest, PagesAreTheStoredRowsInAscendingOrder) {
  auto log = rolled_back_log();
  // events_from(1) reads every stored row, and each page below is checked against it.
  auto all = log->events_from(1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all.value().size(), 10u);
  struct Case {
    const char* name;
    bool forward;
    std::int64_t bound;
    std::int64_t limit;
    Seqs expected;
  };
  // history_before takes the newest limit rows with seq below the bound and returns them
  // ascending. history_after takes the oldest limit rows with seq above the bound. Both bounds are
  // exclusive, so before 11 with limit 3 gives 8 to 10, and after 5 with limit 3 gives 6 to 8.
  // Bounds outside the log give short or empty pages, not errors.
  const Case cases[] = {
      {"before the head's successor", false, 11, 3, {8, 9, 10}},
      {"before far above the head", false, kMaxSeq, 3, {8, 9, 10}},
      {"before across the rollback", false, 8, 4, {4, 5, 6, 7}},
      {"before 2 holds only the first", false, 2, 5, {1}},
      {"before 1 is empty", false, 1, 5, {}},
      {"before below 1 is empty", false, -4, 5, {}},
      {"limit above the log", false, 11, 1000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"after 0", true, 0, 3, {1, 2, 3}},
      {"after below 0", true, -9, 2, {1, 2}},
      {"after across the rollback", true, 5, 3, {6, 7, 8}},
      {"after short of the head", true, 9, 5, {10}},
      {"after the head is empty", true, 10, 5, {}},
      {"after far above the head", true, kMaxSeq, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = c.forward ? log->history_after(c.bound, c.limit) : log->history_before(c.bound, c.limit);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_EQ(seqs_of(page.value()), c.expected);
    for (const auto& event : page.value()) {
      // Seqs run from 1 to 10 without gaps, so seq - 1 indexes the full read. Each page row must
      // equal the stored row in every field.
      EXPECT_EQ(event, all.value()[static_cast<std::size_t>(event.seq - 1)]);
    }
  }
  // Rows 3 and 4 were appended under stream "A" and keep it in the page.
  auto side = log->history_after(2, 2);
  ASSERT_TRUE(side);
  EXPECT_EQ(side.value()[0].stream, "A");
  EXPECT_EQ(side.value()[1].stream, "A");
}

// On a log with no rows, bounds of 0, 1 and kMaxSeq must all give successful empty pages.
TEST_F(HistoryTest, AnEmptyLogHasEmptyPagesBothWays) {
  auto log = open();
  for (std::int64_t bound : {std::int64_t{0}, std::int64_t{1}, kMaxSeq}) {
    SCOPED_TRACE(bound);
    auto before = log->history_before(bound, 200);
    auto after = log->history_after(bound, 200);
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(before.value().empty());
    EXPECT_TRUE(after.value().empty());
  }
}

// A corrupt row fails the page that holds it, not the pages beside it.
TEST_F(HistoryTest, ACorruptRowFailsOnlyThePagesHoldingIt) {
  auto log = open();
  append_all(*log, {user("one"), user("two")});
  // A raw insert bypasses the writer and leaves a row with an unparsable payload. It takes seq 3,
  // between the appended rows.
  exec(*log, "INSERT INTO events (event_type, payload, created_at) VALUES ('user_message', '{', 'x')");
  append_all(*log, {user("four")});
  // Before 5 with limit 2 covers seqs 3 and 4, and after 2 with limit 1 covers seq 3 alone. Both
  // include the corrupt row and fail.
  auto holding = log->history_before(5, 2);
  ASSERT_FALSE(holding);
  EXPECT_EQ(holding.error().message(), "corrupt payload json");
  auto holding_forward = log->history_after(2, 1);
  ASSERT_FALSE(holding_forward);
  EXPECT_EQ(holding_forward.error().message(), "corrupt payload json");
  // Pages bounded at 3 exclude the corrupt row, since bounds are exclusive, and succeed.
  auto below = log->history_before(3, 5);
  ASSERT_TRUE(below);
  EXPECT_EQ(seqs_of(below.value()), (Seqs{1, 2}));
  auto above = log->history_after(3, 5);
  ASSERT_TRUE(above);
  EXPECT_EQ(seqs_of(above.value()), (Seqs{4}));
}

// Every query says what it was doing when the database fails under it.
TEST_F(HistoryTest, DatabaseFailuresCarryTheQuerysContext) {
  auto log = open();
  append_all(*log, {user("one")});
  // Renaming the table makes every later query fail inside the database.
  exec(*log, "ALTER TABLE events RENAME TO gone");
  const std::string_view types[] = {"tool_result", "rollback", "user_message"};
  struct Case {
    const char* name;
    support::Result<void> outcome;
    const char* context;
  };
  // Drops each result's value type so the differently typed outcomes fit one table. The error is
  // kept as it was.
  const auto void_of = [](const auto& result) -> support::Result<void> {
    if (result) return support::success();
    return support::failure(result.error());
  };
  const Case cases[] = {
      {"history_before", void_of(log->history_before(5, 5)), "failed to read history page"},
      {"history_after", void_of(log->history_after(0, 5)), "failed to read forward history page"},
      {"tail_start", void_of(log->tail_start(2)), "failed to locate tail window start"},
      {"newest_event_of_types", void_of(log->newest_event_of_types(5, types)),
       "failed to look up the newest event of a type"},
      {"newest_later_seq", void_of(transcript::newest_later_seq(*log, 5)),
       "failed to look up the newest event of a type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message(), c.context);
    // The top message is the query's own context. The chain holds at least one more entry beneath
    // it.
    EXPECT_GE(c.outcome.error().chain().size(), 2u);
  }
}

// The backlog of the last `turns` turns starts after the (turns + 1)-th
// newest completed turn, counted as stored.
TEST_F(HistoryTest, TailStartFollowsTheCompletedTurns) {
  // Three turns of nine fillers and a completion, then a running message, a rollback and a fourth
  // completion. Completed turns sit at 10, 20, 30 and 33.
  auto log = open();
  for (int turn = 0; turn < 3; ++turn) {
    append_all(*log, std::vector<EventPayload>(9, user("filler")));
    append_all(*log, {turn_completed()});  // seqs 10, 20, 30
  }
  append_all(*log, {user("running"), rollback(25), turn_completed()});  // 31, 32, 33
  struct Case {
    const char* name;
    std::int64_t turns;
    std::int64_t start;
  };
  // One turn starts past 30, the second newest completion, giving 31, and the rollback at 32 does
  // not change the count. Four or more turns find too few completions, and zero or negative counts
  // also give 1.
  const Case cases[] = {
      {"one turn", 1, 31},
      {"two turns", 2, 21},
      {"three turns", 3, 11},
      {"as many turns as the log", 4, 1},
      {"more turns than the log", 9, 1},
      {"no turns", 0, 1},
      {"negative", -3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = log->tail_start(c.turns);
    ASSERT_TRUE(start) << start.error().full();
    EXPECT_EQ(start.value(), c.start);
  }
  TempDir dir;
  auto empty = store::connect_and_migrate(kSessionId, dir.path() / "empty.db");
  ASSERT_TRUE(empty);
  // A freshly migrated log with no rows also starts at 1.
  auto start = empty.value()->tail_start(2);
  ASSERT_TRUE(start);
  EXPECT_EQ(start.value(), 1);
}

// Each later-carrying type is found through its own index, a rolled-back or
// side-chain one too; every other type is not one of them.
TEST_F(HistoryTest, NewestLaterSeqFindsEachLaterType) {
  struct Case {
    const char* name;
    EventPayload payload;
    bool later;
  };
  // The later column marks the types newest_later_seq looks for; the remaining types must never be
  // found.
  const Case cases[] = {
      {"tool_result", tool_result("A"), true},
      {"approval_decided", EventPayload::ApprovalDecided{.request_id = "r", .behavior = "allow"}, true},
      {"approval_withdrawn", EventPayload::ApprovalWithdrawn{.request_id = "r", .reason = "gone"}, true},
      {"message_failed", EventPayload::MessageFailed{.message_seq = 1, .reason = "x"}, true},
      {"task_updated", EventPayload::TaskUpdated{.task_id = "t"}, true},
      {"task_notification", EventPayload::TaskNotification{.task_id = "t"}, true},
      {"model_fallback", EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s"}, true},
      {"turn_completed", turn_completed(), false},
      {"rollback", rollback(0), false},
      {"approval_requested", EventPayload::ApprovalRequested{.request_id = "r", .tool_name = "Bash"}, false},
      {"task_started", EventPayload::TaskStarted{.task_id = "t"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log, so seq 3 is the only row that can be found.
    TempDir dir;
    auto opened = store::connect_and_migrate(kSessionId, dir.path() / "log.db");
    ASSERT_TRUE(opened);
    auto& log = *opened.value();
    append_all(log, {user("q"), assistant_text("m1", "a")});
    append_all(log, {c.payload});  // 3
    append_all(log, {user("q2"), assistant_text("m2", "b")});
    // Rows 1, 2, 4 and 5 are messages, which do not count, so a hit is always 3 and 0 means
    // nothing was found.
    const std::int64_t found = c.later ? 3 : 0;
    struct Bound {
      std::int64_t upto;
      std::int64_t newest;
    };
    // The bound is inclusive: upto 3 still finds seq 3, while upto 2 and upto 0 find nothing.
    for (const Bound b : {Bound{5, found}, Bound{3, found}, Bound{2, 0}, Bound{0, 0}}) {
      SCOPED_TRACE(b.upto);
      auto newest = transcript::newest_later_seq(log, b.upto);
      ASSERT_TRUE(newest) << newest.error().full();
      EXPECT_EQ(newest.value(), b.newest);
    }
  }
}

TEST_F(HistoryTest, NewestLaterSeqIsTheNewestAtOrBelowTheBound) {
  auto log = open();
  // Later-type rows land at 3, 5, 8 and 10. The task_started at 4 and the rollback at 7 are not
  // later types.
  append_all(*log, {user("q"), assistant("m1", {tool_use_block("A")}), tool_result("A"),  // 1-3
                    EventPayload::TaskStarted{.task_id = "t"},                            // 4
                    EventPayload::TaskUpdated{.task_id = "t"},                            // 5
                    assistant_text("m2", "x"), rollback(4),                               // 6, 7
                    EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s"},    // 8
                    user("q2")});                                                         // 9
  append_all(*log, {tool_result("S")}, "A");                                              // 10
  append_all(*log, {user("q3"), assistant_text("m3", "y")});                              // 11, 12
  struct Case {
    std::int64_t upto;
    std::int64_t newest;
  };
  // Upto 7 passes over the rollback at 7 and finds 5, even though a rollback follows it. Upto 12
  // and kMaxSeq both find the side-stream row at 10. Bounds below 3 give 0.
  for (const Case c : {Case{12, 10}, Case{kMaxSeq, 10}, Case{9, 8}, Case{7, 5}, Case{4, 3},
                       Case{2, 0}, Case{-1, 0}}) {
    SCOPED_TRACE(c.upto);
    auto newest = transcript::newest_later_seq(*log, c.upto);
    ASSERT_TRUE(newest) << newest.error().full();
    EXPECT_EQ(newest.value(), c.newest);
  }
  const std::string_view messages[] = {"user_message", "assistant_message"};
  // Only the listed types count. Seq 10 is a tool_result, so the newest message at or below 10 is
  // 9.
  auto newest_message = log->newest_event_of_types(10, messages);
  ASSERT_TRUE(newest_message);
  EXPECT_EQ(newest_message.value(), 9);
  // With no types the lookup still succeeds, but finds nothing.
  auto none = log->newest_event_of_types(12, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
}

class SubscribeTest : public HistoryTest {};

TEST_F(SubscribeTest, FromASeqReadsTheRestAndReceivesWhatFollows) {
  auto log = rolled_back_log();
  struct Case {
    const char* name;
    std::int64_t from;
    Seqs events;
  };
  // The from seq is inclusive: from 6 returns 6 to 10, and from 10 returns just 10. A from above
  // the head gives an empty backlog but still a live receiver.
  const Case cases[] = {
      {"from the middle, rollback included", 6, {6, 7, 8, 9, 10}},
      {"from 0 is the whole log", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"from the head", 10, {10}},
      {"from above the head", 50, {}},
  };
  // Subscriptions are kept, so every receiver is still alive when the next append happens.
  std::vector<LogSubscription> subscriptions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto subscribed = log->subscribe_from(c.from);
    ASSERT_TRUE(subscribed) << subscribed.error().full();
    EXPECT_EQ(seqs_of(subscribed.value().events), c.events);
    subscriptions.push_back(std::move(subscribed).value());
  }
  // The single append reaches each receiver as seq 11, whatever backlog it started with.
  ASSERT_TRUE(log->append(std::nullopt, user("next")));
  for (auto& subscription : subscriptions) {
    auto received = subscription.receiver.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ((*received)->seq, 11);
  }
}

// The receiver is taken before the read: an event committed while the read
// runs arrives on it, so the backlog and the receiver leave no gap. This holds
// for both attaches, the plain one (the backlog from a seq) and the window
// (the newest page, whose head is the newest seq it covers).
TEST_F(SubscribeTest, NoEventFallsBetweenTheReadAndTheReceiver) {
  struct Attach {
    const char* name;
    // The receiver and the newest seq the read covered.
    std::function<support::Result<std::pair<EventReceiver, std::int64_t>>(SessionLog&)> attach;
  };
  const Attach attaches[] = {
      {"from a seq",
       [](SessionLog& log) -> support::Result<std::pair<EventReceiver, std::int64_t>> {
         TRY(auto subscribed, log.subscribe_from(1));
         // events is not empty here, because 3000 rows are appended before any attach.
         const std::int64_t last = subscribed.events.back().seq;
         return std::pair{std::move(subscribed.receiver), last};
       }},
      {"the window",
       [](SessionLog& log) -> support::Result<std::pair<EventReceiver, std::int64_t>> {
         TRY(auto subscribed, log.subscribe_window(3000));
         // The window reports the newest seq its read covered as page.head, not through its
         // events.
         const std::int64_t head = subscribed.page.head;
         return std::pair{std::move(subscribed.receiver), head};
       }},
  };
  for (const auto& attach : attaches) {
    SCOPED_TRACE(attach.name);
    auto log = open();
    // Long enough that reading it takes a while, written in one transaction.
    std::vector<PendingEvent> backlog(3000, PendingEvent{std::nullopt, interrupted()});
    ASSERT_TRUE(log->append_events(std::move(backlog), std::nullopt));
    std::atomic<bool> stop{false};
    // The writer keeps appending while attaches run, so events commit during backlog reads. It
    // stops early if an append fails.
    std::thread writer([&] {
      while (!stop.load()) {
        if (!log->append(std::nullopt, interrupted())) return;
      }
    });
    int judged = 0;
    for (int round = 0; round < 20; ++round) {
      auto subscribed = attach.attach(*log);
      ASSERT_TRUE(subscribed) << subscribed.error().full();
      auto& [receiver, last_read] = subscribed.value();
      std::optional<std::int64_t> first_after;
      // Drains the receiver until the first event newer than the read. Older events were already
      // in the backlog and are skipped.
      while (!first_after) {
        auto received = receiver.try_recv();
        if (received.is_lagged()) break;  // the writer outran us; nothing to judge
        if (received.has_value() && (*received)->seq > last_read) first_after = (*received)->seq;
      }
      // Rounds that lagged are skipped and not counted.
      if (!first_after) continue;
      ++judged;
      // A gap between the read and the receiver would show as a first seq above last_read + 1.
      EXPECT_EQ(*first_after, last_read + 1) << "round " << round;
    }
    stop = true;
    writer.join();
    // More than half of the 20 rounds must be judged, so the check cannot pass by lagging every
    // round.
    EXPECT_GT(judged, 10);
  }
}

// The window is the newest transcript page against a fresh index: effective
// events only, and the events appended after it arrive on the receiver.
TEST_F(SubscribeTest, WindowIsTheNewestPageAndReceivesWhatFollows) {
  auto log = rolled_back_log();
  auto subscribed = log->subscribe_window(2);
  ASSERT_TRUE(subscribed) << subscribed.error().full();
  const EventsPage& page = subscribed.value().page;
  // The expected page is built from a fresh effective_ranges index, with no cursor and the same
  // limit of 2.
  auto index = log->effective_ranges();
  ASSERT_TRUE(index);
  auto expected = transcript::build_page(log->pool(), index.value(), std::nullopt, 2);
  ASSERT_TRUE(expected);
  EXPECT_EQ(seqs_of(page.events), seqs_of(expected.value().events));
  EXPECT_EQ(seqs_of(page.refs), seqs_of(expected.value().refs));
  // head is the newest stored seq, 10, although the page holds only effective events.
  EXPECT_EQ(page.head, 10);
  for (const auto& event : page.events) {
    EXPECT_FALSE(event.payload.is<EventPayload::Rollback>());
    // Rows 6 to 8 are the rollback and the events it cut off, so none of them may appear.
    EXPECT_TRUE(event.seq < 6 || event.seq > 8) << event.seq;
  }
  const auto appended = log->append(std::nullopt, user("next"));
  ASSERT_TRUE(appended);
  auto received = subscribed.value().receiver.try_recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ((*received)->seq, 11);

  TempDir dir;
  // A log with no rows gives an empty window with no start, no further pages and head 0.
  auto empty = store::connect_and_migrate(kSessionId, dir.path() / "empty.db");
  ASSERT_TRUE(empty);
  auto window = empty.value()->subscribe_window(40);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window.value().page.events.empty());
  EXPECT_FALSE(window.value().page.start || window.value().page.has_more);
  EXPECT_EQ(window.value().page.head, 0);
}

}  // namespace
}  // namespace session_log::testing
