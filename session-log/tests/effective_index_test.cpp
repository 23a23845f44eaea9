/*
 * Checks the incremental index of effective seqs built from rollback events: each rollback becomes
 * an epoch listing the seq ranges it keeps, the ranges above the last epoch are open up to
 * kMaxSeq, and a watermark records how far the log has been read. update_effective_index applies
 * only rollback rows above the watermark and either succeeds whole or leaves the index unchanged.
 * The log-level tests drive effective_ranges through StoreTest handles and compare the index with
 * effective_events on random logs.
 */
#include "session-log/effective.hpp"
#include "session-log/effective_index.hpp"
#include "session-log/effective_update.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/tests/store_fixture.hpp"

#include <random>
#include <thread>

namespace session_log::testing {
namespace {

// The worked example: seqs 1 to 10 ordinary, then rollbacks at 11 (to 5),
// 16 (to 8), 20 (to 13) and 22 (to 30), ordinary events between them.
const std::vector<std::pair<std::int64_t, std::int64_t>> kRollbacks = {
    {11, 5}, {16, 8}, {20, 13}, {22, 30}};
// Each epoch is recomputed from the raw log below its cut: at 16 to 8, seqs 1 to 8 hold no
// rollback, so 6 to 8 return; at 20 to 13, the rollback at 11 is replayed, giving 1 to 5 plus 12
// and 13; at 22 to 30, everything before 22 counts, adding 21.
const std::vector<RollbackEpoch> kEpochs = {
    {11, {{1, 5}}},
    {16, {{1, 8}}},
    {20, {{1, 5}, {12, 13}}},
    {22, {{1, 5}, {12, 13}, {21, 21}}},
};

TEST(EffectiveIndex, WorkedExample) {
  EffectiveIndex index;
  for (auto [seq, to] : kRollbacks) index.apply_rollback(seq, to);
  EXPECT_EQ(index.epochs(), kEpochs);
  EXPECT_EQ(index.watermark(), 22);
  // The effective ranges are the last epoch's ranges plus everything after that rollback, 23
  // onward.
  EXPECT_EQ(index.ranges(), (std::vector<SeqRange>{{1, 5}, {12, 13}, {21, 21}, {23, kMaxSeq}}));
  // clip(18) takes the newest epoch at or before 18, the one at 16, then adds 17 and 18, which
  // follow it.
  EXPECT_EQ(index.clip(18), (std::vector<SeqRange>{{1, 8}, {17, 18}}));
  EXPECT_EQ(index.clip(3), (std::vector<SeqRange>{{1, 3}}));
  for (std::int64_t s : {1, 5, 12, 13, 21, 23, 1000}) EXPECT_TRUE(index.contains(s)) << s;
  // Seq 0 is below the first range, 6 and 14 were cut, and 11, 20 and 22 are rollbacks themselves.
  for (std::int64_t s : {0, 6, 11, 14, 20, 22}) EXPECT_FALSE(index.contains(s)) << s;
}

TEST(EffectiveIndex, EdgeRollbacks) {
  EffectiveIndex empty;
  EXPECT_EQ(empty.ranges(), (std::vector<SeqRange>{{1, kMaxSeq}}));
  EXPECT_FALSE(empty.contains(0));
  EXPECT_TRUE(empty.contains(1));

  EffectiveIndex keep_all;  // to_seq at or above its own seq: only the rollback drops
  keep_all.apply_rollback(5, 9);
  // A target at or above the rollback's own seq keeps 1 to 4 whole; only seq 5 is dropped.
  EXPECT_EQ(keep_all.ranges(), (std::vector<SeqRange>{{1, 4}, {6, kMaxSeq}}));

  EffectiveIndex drop_all;  // to_seq 0 or below: nothing below it stays
  drop_all.apply_rollback(5, -3);
  // A negative target keeps nothing from before the rollback, so effective seqs resume at 6.
  EXPECT_EQ(drop_all.ranges(), (std::vector<SeqRange>{{6, kMaxSeq}}));
}

// An update that meets a row it cannot read fails and changes nothing, even
// when good rows came before the bad one: the live index is never seen half
// way through an update.
TEST(EffectiveIndexUpdate, ARowThatCannotBeReadLeavesTheIndexAsItWas) {
  auto row = [](std::int64_t seq, std::int64_t to) {
    return RollbackRow{seq, payload_text(rollback(to))};
  };
  // The payload is cut off mid-value, so it cannot be parsed as JSON.
  const RollbackRow corrupt{14, "{\"type\":\"rollback\",\"to_seq\":"};
  // A row offered as a rollback whose payload is a user message is reported with its seq.
  const RollbackRow other_event{14, payload_text(user("not a rollback"))};
  struct Case {
    const char* name;
    std::vector<RollbackRow> rows;
    const char* error;
  };
  const Case cases[] = {
      {"corrupt first", {corrupt, row(16, 8)}, "corrupt rollback payload"},
      {"corrupt after a good row", {row(12, 5), corrupt}, "corrupt rollback payload"},
      {"another event after good rows", {row(12, 5), row(13, 2), other_event},
       "rollback row 14 holds another event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveIndex index;
    index.apply_rollback(11, 5);
    // The copy is compared after the failed update to show that neither epochs nor watermark
    // moved.
    const EffectiveIndex before = index;
    auto updated = update_effective_index(index, c.rows, 20);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), c.error) << updated.error().full();
    EXPECT_EQ(index, before);
  }
}

TEST(EffectiveIndexUpdate, AppliesTheRowsAboveTheWatermarkThenRaisesIt) {
  auto row = [](std::int64_t seq, std::int64_t to) {
    return RollbackRow{seq, payload_text(rollback(to))};
  };
  EffectiveIndex index;
  // The third argument becomes the watermark, so after this call row 11 counts as already applied.
  ASSERT_TRUE(update_effective_index(index, {row(11, 5)}, 12));
  // A concurrent update already took 11; 16, 20 and 22 are new.
  ASSERT_TRUE(update_effective_index(index, {row(11, 5), row(16, 8), row(20, 13), row(22, 30)}, 25));
  // Row 11 is offered again but sits below the watermark of 12; had it been applied twice the
  // epochs would differ.
  EXPECT_EQ(index.epochs(), kEpochs);
  EXPECT_EQ(index.watermark(), 25);
  // With no rows the watermark still advances, so later refreshes skip what was read.
  ASSERT_TRUE(update_effective_index(index, {}, 30));
  EXPECT_EQ(index.epochs(), kEpochs);
  EXPECT_EQ(index.watermark(), 30);
}

class EffectiveLogTest : public StoreTest {
 protected:
  // Appends the worked example's log.
  static void append_example(SessionLog& log) {
    std::int64_t seq = 0;
    for (auto [rollback_seq, to] : kRollbacks) {
      while (seq + 1 < rollback_seq) seq = append_all(log, {user("u")});
      // Putting one rollback on a stream shows that streams play no part in the epochs.
      seq = append_all(log, {rollback(to)}, rollback_seq == 20 ? std::optional<std::string>("side")
                                                               : std::nullopt);
    }
    // The trailing event is seq 23, which is why the racing test expects a watermark of 23.
    append_all(log, {user("after")});
  }
};

TEST_F(EffectiveLogTest, OneRefreshOrManyGiveTheSameEpochs) {
  auto stepwise = open();
  std::int64_t seq = 0;
  for (auto [rollback_seq, to] : kRollbacks) {
    while (seq + 1 < rollback_seq) seq = append_all(*stepwise, {user("u")});
    seq = append_all(*stepwise, {rollback(to)});
    ASSERT_TRUE(stepwise->effective_ranges());
  }
  // The second handle's index is built from all four rollbacks in one refresh, yet must equal the
  // one refreshed after each rollback.
  auto once = open();  // a second handle builds its own index in one refresh
  auto all = once->effective_ranges();
  auto steps = stepwise->effective_ranges();
  ASSERT_TRUE(all && steps);
  EXPECT_EQ(all.value().epochs(), kEpochs);
  EXPECT_EQ(all.value(), steps.value());
  EXPECT_EQ(all.value().watermark(), 22);
}

TEST_F(EffectiveLogTest, EmptyLogAndLogWithoutRollbacks) {
  auto log = open();
  auto empty = log->effective_ranges();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().watermark(), 0);
  EXPECT_EQ(empty.value().ranges(), (std::vector<SeqRange>{{1, kMaxSeq}}));
  append_all(*log, {user("a"), user("b")});
  auto plain = log->effective_ranges();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain.value().epochs().empty());
  // The watermark follows the head even when no rollback was seen.
  EXPECT_EQ(plain.value().watermark(), 2);
}

TEST_F(EffectiveLogTest, AgreesWithTheEventModelOnRandomLogs) {
  std::mt19937_64 random(20260113);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto log = store::connect_and_migrate(kSessionId, dir.path() / "log.db").value();
    const int length = 20 + static_cast<int>(random() % 60);
    std::vector<PendingEvent> events;
    for (int seq = 1; seq <= length; ++seq) {
      std::optional<std::string> stream;
      if (random() % 5 == 0) stream = "side";
      if (seq > 2 && random() % 4 == 0) {
        // Targets run from -2 to seq + 1, so they fall before the first event, between events and
        // past the head.
        const auto to = static_cast<std::int64_t>(random() % (seq + 4)) - 2;
        events.push_back({stream, rollback(to)});
      } else {
        events.push_back({stream, user("e")});
      }
      // Refresh partway through now and then, so some rounds build stepwise.
      if (random() % 15 == 0) {
        ASSERT_TRUE(log->append_events(std::move(events), std::nullopt));
        events.clear();
        ASSERT_TRUE(log->effective_ranges());
      }
    }
    ASSERT_TRUE(log->append_events(std::move(events), std::nullopt));
    auto index = log->effective_ranges();
    auto all = log->events_from(1);
    ASSERT_TRUE(index && all);
    // Indexing by seq works because a fresh database hands out seqs 1 to length in order.
    std::vector<bool> expected(length + 1, false);
    for (const auto& event : effective_events(all.value())) expected[event.seq] = true;
    for (std::int64_t seq = 1; seq <= length; ++seq) {
      EXPECT_EQ(index.value().contains(seq), expected[seq]) << "seq " << seq;
    }
  }
}

TEST_F(EffectiveLogTest, RollbackRowHoldingAnotherEventFailsAndChangesNothing) {
  auto log = open();
  append_all(*log, {user("a"), rollback(0), user("b")});
  ASSERT_TRUE(log->effective_ranges());
  exec(*log,
       "INSERT INTO events (event_type, payload, created_at) "
       "VALUES ('rollback', '{\"type\":\"interrupted\"}', 'x')");
  // Failing twice with the same message shows that a failed refresh leaves the bad row above the
  // watermark rather than skipping it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refreshed = log->effective_ranges();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), "rollback row 4 holds another event");
  }
  exec(*log, "UPDATE events SET payload = '{\"type\":\"rollback\",\"to_seq\":' WHERE seq = 4");
  auto corrupt = log->effective_ranges();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupt rollback payload");
}

TEST_F(EffectiveLogTest, RacingRefreshesApplyEachRollbackOnce) {
  auto log = open();
  append_example(*log);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Four threads each refresh twenty times against one handle and must not fail.
        if (!log->effective_ranges()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto index = log->effective_ranges();
  ASSERT_TRUE(index);
  // Epochs equal to the worked example mean no racing refresh applied a rollback a second time.
  EXPECT_EQ(index.value().epochs(), kEpochs);
  EXPECT_EQ(index.value().watermark(), 23);
}

TEST_F(EffectiveLogTest, UnmappedLookup) {
  auto log = open();
  auto error = [](std::string message) {
    return EventPayload::AgentError{.message = std::move(message)};
  };
  // 1: mapped; 2: rolled back below; 3: rollback; 4, 5: effective matches;
  // 6: a number at the path never matches a text.
  append_all(*log, {error("boom"), error("boom"), rollback(1), error("boom"), error("boom")});
  append_all(*log, {EventPayload::TaskNotification{.task_id = "7"}});
  ASSERT_TRUE(log->map_jsonl_uuid("rec", 1));
  auto found = log->unmapped_event_seqs("agent_error", "$.message", "boom");
  ASSERT_TRUE(found) << found.error().full();
  // Both 4 and 5 match and are unmapped and effective; the lookup returns 4, the lower.
  EXPECT_EQ(found.value(), 4);
  auto none = log->unmapped_event_seqs("agent_error", "$.message", "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  // The text "7" stored at $.task_id matches, giving seq 6.
  auto task = log->unmapped_event_seqs("task_notification", "$.task_id", "7");
  ASSERT_TRUE(task);
  EXPECT_EQ(task.value(), 6);
}

}  // namespace
}  // namespace session_log::testing
