/*
 * Checks the pure functions that read a list of events: effective_events and effective_positions
 * resolve rollbacks, rollback_points and rollback_points_filtered pick user messages a rollback
 * may return to, and scan_effective, turn_boundaries and rollback_target_for_dropped_turns relate
 * targets to whole turns. Hand-built logs use small helpers that stamp every event with created_at
 * "t". literal_effective and literal_rollback_points restate the rule recursively and serve as the
 * reference on 20000 random logs.
 */
#include "session-log/effective.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "session-log/tests/event_printers.hpp"

namespace session_log {
namespace {

using Seqs = std::vector<std::int64_t>;

LogEvent event(std::int64_t seq, EventPayload payload) {
  return LogEvent{.seq = seq, .created_at = "t", .payload = std::move(payload)};
}
LogEvent init(std::int64_t seq) {
  return event(seq, EventPayload::SessionInit{.claude_session_id = "s", .model = "m", .cwd = "/"});
}
LogEvent user(std::int64_t seq, bool mid_turn = false) {
  return event(seq, EventPayload::UserMessage{.content = "hi", .mid_turn = mid_turn});
}
LogEvent assistant(std::int64_t seq) {
  return event(seq, EventPayload::AssistantMessage{.message_id = "m"});
}
LogEvent turn(std::int64_t seq) {
  return event(seq, EventPayload::TurnCompleted{.subtype = "success"});
}
LogEvent failed(std::int64_t seq, std::int64_t message_seq) {
  return event(seq, EventPayload::MessageFailed{.message_seq = message_seq, .reason = "r"});
}
LogEvent rollback(std::int64_t seq, std::int64_t to_seq) {
  return event(seq, EventPayload::Rollback{.to_seq = to_seq});
}

Seqs seqs_of(const std::vector<LogEvent>& events) {
  Seqs seqs;
  for (const auto& e : events) seqs.push_back(e.seq);
  return seqs;
}

// The rule exactly as stated, recursion and all: at a rollback, the list is
// replaced by the effective list of the events before the cut. Exponential on
// nested rollbacks, which is why it lives here and not in the library.
std::vector<LogEvent> literal_effective(std::span<const LogEvent> events) {
  std::vector<LogEvent> result;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // At a rollback, cut counts the leading events with seq at or below to_seq, and the recursion
    // on that prefix replaces the whole result.
    if (const auto* r = events[i].payload.get_if<EventPayload::Rollback>()) {
      std::size_t cut = 0;
      while (cut < i && events[cut].seq <= r->to_seq) ++cut;
      // In {1, 2, rollback(3, 1), 4, rollback(6, 4)}, the rollback at 6 recurses on 1 to 4,
      // replays the rollback at 3 inside it, gets {1}, then adds 4.
      result = literal_effective(events.first(cut));
    } else {
      result.push_back(events[i]);
    }
  }
  return result;
}

// Rollback points on top of the literal list, for the same comparison.
Seqs literal_rollback_points(std::span<const LogEvent> events) {
  const auto effective = literal_effective(events);
  // Only failures that survive rollbacks are gathered, so a rolled-back failure frees its message
  // again.
  Seqs failed_seqs;
  for (const auto& e : effective) {
    if (const auto* f = e.payload.get_if<EventPayload::MessageFailed>()) {
      failed_seqs.push_back(f->message_seq);
    }
  }
  Seqs points;
  for (const auto& e : effective) {
    // A user message counts unless it was sent mid-turn or an effective failure names its seq.
    const auto* m = e.payload.get_if<EventPayload::UserMessage>();
    if (m && !m->mid_turn &&
        std::find(failed_seqs.begin(), failed_seqs.end(), e.seq) == failed_seqs.end()) {
      points.push_back(e.seq);
    }
  }
  return points;
}

const std::vector<LogEvent> kTwoTurns = {init(1), user(2), assistant(3), turn(4), user(5), turn(6)};

// The log is taken by value, so kTwoTurns is never changed.
std::vector<LogEvent> with(std::vector<LogEvent> log, std::initializer_list<LogEvent> more) {
  log.insert(log.end(), more);
  return log;
}

TEST(EffectiveEvents, Scenarios) {
  const struct {
    const char* name;
    std::vector<LogEvent> log;
    Seqs effective;
  } cases[] = {
      {"empty log", {}, {}},
      {"no rollbacks", kTwoTurns, {1, 2, 3, 4, 5, 6}},
      {"rollback to a turn", with(kTwoTurns, {rollback(7, 4)}), {1, 2, 3, 4}},
      {"rollback brings back what an earlier one removed",
       with(kTwoTurns, {rollback(7, 4), user(8), turn(9), rollback(10, 6)}),
       {1, 2, 3, 4, 5, 6}},
      {"rollback to zero empties, later events stay",
       {user(1), user(2), user(3), rollback(4, 0), user(5)},
       {5}},
      {"to_seq between events", {user(10), user(20), user(30), rollback(40, 25)}, {10, 20}},
      {"events after the rollback follow",
       {user(10), user(20), user(30), rollback(40, 25), user(50)},
       {10, 20, 50}},
      {"to_seq past the head changes nothing",
       {user(1), user(2), user(3), rollback(4, 99)},
       {1, 2, 3}},
      {"two rollbacks in a row", {user(1), user(2), user(3), rollback(4, 2), rollback(5, 1)}, {1}},
      {"rollback inside a prefix is applied again",
       {user(1), user(2), rollback(3, 1), user(4), user(5), rollback(6, 4)},
       {1, 4}},
      {"negative seqs", {user(-5), user(-2), rollback(0, -3)}, {-5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto effective = effective_events(c.log);
    EXPECT_EQ(seqs_of(effective), c.effective);
    // Rollback events themselves never appear in the effective list.
    for (const auto& e : effective) EXPECT_FALSE(e.payload.is<EventPayload::Rollback>());
    // The recursive reference gets the same answer on every hand-written case.
    EXPECT_EQ(seqs_of(literal_effective(c.log)), c.effective);
  }
  // The list holds whole copies of the events.
  EXPECT_EQ(effective_events(kTwoTurns), kTwoTurns);
}

// Random logs: ascending seqs with gaps, a third of the events rollbacks to
// anywhere around the seqs so far (before the first, between, past the last).
std::vector<LogEvent> random_log(std::mt19937& rng) {
  std::vector<LogEvent> log;
  // Lengths run from 0 to 20, and seqs start between -1 and 5 and then grow by 1 to 3, leaving
  // gaps.
  const std::size_t length = rng() % 21;
  std::int64_t seq = static_cast<std::int64_t>(rng() % 5) - 2;
  for (std::size_t i = 0; i < length; ++i) {
    seq += 1 + static_cast<std::int64_t>(rng() % 3);
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2: {
        // With an empty log and a first seq of 4, low is 1 and spread is 5, so the target falls
        // between 1 and 5, one past the rollback's own seq.
        const std::int64_t low = log.empty() ? seq - 3 : log.front().seq - 2;
        const auto spread = static_cast<std::uint32_t>(seq - low + 2);
        log.push_back(rollback(seq, low + static_cast<std::int64_t>(rng() % spread)));
        break;
      }
      case 3:
        // One user message in four from this branch is mid-turn.
        log.push_back(user(seq, rng() % 4 == 0));
        break;
      case 4:
        log.push_back(user(seq));
        break;
      case 5:
        // A failure may name any earlier seq, even one that is no user message, and names 0 when
        // the log is empty.
        log.push_back(failed(seq, log.empty() ? 0 : log[rng() % log.size()].seq));
        break;
      case 6:
        log.push_back(turn(seq));
        break;
      case 7:
        log.push_back(init(seq));
        break;
      default:
        log.push_back(assistant(seq));
        break;
    }
  }
  return log;
}

TEST(EffectiveEvents, AgreesWithTheLiteralRuleOnRandomLogs) {
  std::mt19937 rng(20260105);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const auto log = random_log(rng);
    const auto expected = literal_effective(log);
    const auto actual = effective_events(log);
    // On a mismatch the whole log is written out so the failing case can be rebuilt by hand.
    if (actual != expected) {
      std::string text;
      write_events(text, log);
      FAIL() << "log " << text << "\nexpected " << ::testing::PrintToString(seqs_of(expected))
             << "\nactual " << ::testing::PrintToString(seqs_of(actual));
    }
    // Rollback points are compared on the same log, so failures and mid-turn messages meet nested
    // rollbacks too.
    ASSERT_EQ(rollback_points(log), literal_rollback_points(log));
  }
}

TEST(EffectiveEvents, ManyNestedRollbacksStayFast) {
  // Each rollback keeps everything before it: taken literally, 2^5000 prefix walks.
  std::vector<LogEvent> log;
  // Every rollback targets the user message just before it, so all 5000 user messages stay
  // effective.
  for (std::int64_t seq = 1; seq <= 10000; seq += 2) {
    log.push_back(user(seq));
    log.push_back(rollback(seq + 1, seq));
  }
  const auto effective = effective_positions(log);
  EXPECT_EQ(effective.size(), 5000u);
}

TEST(RollbackPoints, SkipMidTurnAndFailedMessages) {
  const struct {
    const char* name;
    std::vector<LogEvent> log;
    Seqs points;
  } cases[] = {
      {"empty", {}, {}},
      {"user messages only", kTwoTurns, {2, 5}},
      {"mid-turn message is none", {user(1), user(2, /*mid_turn=*/true), turn(3)}, {1}},
      {"failed message is none", {user(1), user(2), failed(3, 2)}, {1}},
      {"rolled-back failure no longer counts",
       {user(1), user(2), failed(3, 2), rollback(4, 2)},
       {1, 2}},
      {"rolled-back message is none", with(kTwoTurns, {rollback(7, 4)}), {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rollback_points(c.log), c.points);
  }
}

TEST(RollbackPoints, FilteredByDriver) {
  const std::unordered_map<std::int64_t, std::string> none;
  const std::unordered_map<std::int64_t, std::string> only_five = {{5, "uuid-5"}, {99, "uuid-99"}};
  // Under codex every point passes; under claude only points whose seq has an entry in the map
  // survive, and the entry for 99, which the log lacks, adds nothing.
  EXPECT_EQ(rollback_points_filtered(Driver::codex, kTwoTurns, none), (Seqs{2, 5}));
  EXPECT_EQ(rollback_points_filtered(Driver::claude, kTwoTurns, none), Seqs{});
  EXPECT_EQ(rollback_points_filtered(Driver::claude, kTwoTurns, only_five), Seqs{5});
}

TEST(ScanEffective, CountsWholeTurns) {
  // The start boundary is the last init of the leading run, seq 2, and each turn completion is a
  // further boundary.
  const std::vector<LogEvent> log = {init(1), init(2), user(3), turn(4), user(5), turn(6)};
  const struct {
    const char* name;
    std::vector<LogEvent> log;
    std::int64_t target;
    std::size_t count;  // when it passes
    const char* error;  // when it fails
  } cases[] = {
      {"start boundary removes every turn", log, 2, 2, nullptr},
      {"turn boundary", log, 4, 1, nullptr},
      {"last turn removes nothing", log, 6, 0,
       "codex rollback target 6 does not remove any completed turn"},
      {"a user message is no boundary", log, 3, 0,
       "codex rollback target 3 is not an effective whole-turn boundary"},
      {"an init before the last is no boundary", log, 1, 0,
       "codex rollback target 1 is not an effective whole-turn boundary"},
      {"empty log", {}, 0, 0, "codex rollback target 0 does not remove any completed turn"},
      {"no leading init: start is 0", {user(1), turn(2)}, 0, 1, nullptr},
      {"no leading init: init later is no start",
       {user(1), init(2), turn(3)},
       2,
       0,
       "codex rollback target 2 is not an effective whole-turn boundary"},
      {"rolled-back turns do not count", with(log, {rollback(7, 4)}), 6, 0,
       "codex rollback target 6 is not an effective whole-turn boundary"},
      {"negative target",
       {user(1), turn(2)},
       -4,
       0,
       "codex rollback target -4 is not an effective whole-turn boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = scan_effective(c.log, c.target);
    if (c.error == nullptr) {
      ASSERT_FALSE(result.has_error()) << result.error().full();
      EXPECT_EQ(result.value(), c.count);
    } else {
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(result.error().full(), c.error);
    }
  }
}

TEST(TurnBoundaries, TargetForDroppedTurns) {
  const std::vector<LogEvent> log = {init(1), init(2), user(3), turn(4),
                                     user(5), turn(6), user(7), turn(8)};
  // The turns are counted back from the end: dropping one turn targets 6, dropping two targets 4,
  // and any count past the turn total clamps to the start, 2.
  const auto boundaries = turn_boundaries(effective_events(log));
  EXPECT_EQ(boundaries.start, 2);
  EXPECT_EQ(boundaries.turns, (Seqs{4, 6, 8}));
  EXPECT_EQ(rollback_target_for_dropped_turns(boundaries, 1), 6);
  EXPECT_EQ(rollback_target_for_dropped_turns(boundaries, 2), 4);
  EXPECT_EQ(rollback_target_for_dropped_turns(boundaries, 3), 2);
  EXPECT_EQ(rollback_target_for_dropped_turns(boundaries, 50), 2);
  // Whatever the target, the scan agrees on how many turns it removes.
  EXPECT_EQ(scan_effective(log, rollback_target_for_dropped_turns(boundaries, 2)).value(), 2u);
}

}  // namespace
}  // namespace session_log
