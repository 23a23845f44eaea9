/*
 * Tests how match_generation pairs the live log's events with a log rebuilt from the transcript,
 * and how it builds one generation from them. The builders below make LogEvents with fixed
 * timestamps. briefs flattens a generation into short labels, and matched unwraps a match that
 * must succeed. The cases fix the text keys from match_key and where carried old events land. They
 * also fix how matched pairs merge, the old_to_final and rebuilt_to_final seq maps, the carried
 * and dropped counts, how rebuilt rollbacks are renumbered, and the warning logged for dropped
 * events.
 */
#include "session-log/import/rebuild_match.hpp"

#include "session-log/import/tests/log_capture.hpp"
#include "session-log/tests/event_printers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace session_log::import {
namespace {

using nlohmann::json;
using testing::LogCapture;

// created_at seconds are 10 plus seq modulo 50, so for a non-negative seq the field always has two
// digits: seq 2 gives 10:00:12, and seq 52 gives the same.
LogEvent ev(std::int64_t seq, EventPayload payload, std::optional<std::string> stream = std::nullopt) {
  return LogEvent{seq, std::move(stream), "2025-06-01T10:00:" + std::to_string(10 + seq % 50) + "+00:00",
                  std::move(payload)};
}
EventPayload user(std::string text) { return EventPayload::UserMessage{.content = std::move(text)}; }
// Model and content are fixed, so two assistant events differ only by message id and stream, the
// parts their match key uses.
EventPayload assistant(std::string id) {
  return EventPayload::AssistantMessage{.message_id = std::move(id), .model = "m", .content = "x"};
}
// name defaults to empty, so a merge test can see whether the old event's name or the rebuilt one
// survived.
EventPayload result(std::string id, std::string name = "") {
  return EventPayload::ToolResult{.tool_use_id = std::move(id), .name = std::move(name), .output = "ok"};
}
// An approval has no match key (see the MatchKey table), so an old approval in these tests is
// carried, never paired.
EventPayload approval(std::string id) {
  return EventPayload::ApprovalRequested{.request_id = std::move(id), .tool_name = "Bash", .input = json::object()};
}
EventPayload rollback(std::int64_t to) { return EventPayload::Rollback{.to_seq = to}; }

// The generation as short texts after its opening rollback.
std::vector<std::string> briefs(const MatchedGeneration& generation) {
  std::vector<std::string> out;
  // Starts at 1 to skip the generation's first event; for an empty generation the loop does
  // nothing and the result is empty.
  for (std::size_t i = 1; i < generation.events.size(); ++i) {
    const EventPayload& p = generation.events[i].payload;
    if (const auto* u = p.get_if<EventPayload::UserMessage>()) out.push_back("user " + u->content->get<std::string>());
    else if (const auto* a = p.get_if<EventPayload::AssistantMessage>()) out.push_back("assistant " + a->message_id);
    else if (const auto* r = p.get_if<EventPayload::ToolResult>()) out.push_back("result " + r->tool_use_id);
    else if (const auto* q = p.get_if<EventPayload::ApprovalRequested>()) out.push_back("approval " + q->request_id);
    else if (const auto* b = p.get_if<EventPayload::Rollback>()) out.push_back("rollback " + std::to_string(b->to_seq));
    else if (const auto* f = p.get_if<EventPayload::MessageFailed>()) out.push_back("failed " + std::to_string(f->message_seq));
    else out.push_back(std::string(p.tag()));
  }
  return out;
}

// For matches that must succeed: on error it records a non-fatal failure with the full error text
// and returns an empty MatchedGeneration, so the caller's own checks then fail on it.
MatchedGeneration matched(const std::vector<LogEvent>& old, const std::vector<LogEvent>& rebuilt, std::int64_t head) {
  auto result = match_generation(old, rebuilt, head);
  EXPECT_TRUE(result) << (result ? "" : result.error().full());
  return result ? std::move(result).value() : MatchedGeneration{};
}

// Events with equal keys are the ones that can stand for each other; nullopt marks kinds that
// never pair.
TEST(MatchKey, KeysTellExactlyTheEventsThatStandForEachOther) {
  struct Case {
    const char* name;
    LogEvent event;
    std::optional<std::string> key;
  };
  // User keys dump the content as compact JSON with object keys in nlohmann's sorted order
  // ({"b",1},{"a","x"} gives a before b), and they ignore the stream. Assistant, result and media
  // keys hold a stream slot that is empty in the main conversation, hence the double space.
  const Case cases[] = {
      {"user content as compact JSON", ev(1, EventPayload::UserMessage{.content = json{{"b", 1}, {"a", "x"}}}),
       R"(user {"a":"x","b":1})"},
      {"user key ignores the stream", ev(1, user("hi"), "toolu_1"), R"(user "hi")"},
      {"assistant in the main conversation", ev(1, assistant("m1")), "assistant  m1"},
      {"assistant on a stream", ev(1, assistant("m1"), "toolu_1"), "assistant toolu_1 m1"},
      {"result", ev(1, result("t1"), "s"), "result s t1"},
      {"media", ev(1, EventPayload::Media{.tool_use_id = "t1", .blob = "b", .mime = "m"}), "media  t1"},
      {"error", ev(1, EventPayload::AgentError{.message = "boom"}), "error  boom"},
      {"fallback", ev(1, EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s"}), "fallback a b"},
      {"interrupted", ev(1, EventPayload::Interrupted{}), "interrupted "},
      {"compacted, whatever its fields", ev(1, EventPayload::Compacted{.trigger = "auto", .pre_tokens = 5}), "compacted"},
      {"notification", ev(1, EventPayload::TaskNotification{.task_id = "t9"}), "notification t9"},
      {"turn without duration", ev(1, EventPayload::TurnCompleted{.subtype = "success"}), "turn None"},
      {"session init has none", ev(1, EventPayload::SessionInit{}), std::nullopt},
      {"approval has none", ev(1, approval("r")), std::nullopt},
      {"rollback has none", ev(1, rollback(0)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_key(c.event), c.key);
  }
  // Builds only the key of a TurnCompleted with the given duration, to compare how durations
  // render.
  const auto turn = [](std::optional<double> ms) {
    return match_key(ev(1, EventPayload::TurnCompleted{.subtype = "success", .duration_ms = ms}));
  };
  // A whole-number double renders like the integer, while half a millisecond gives a different
  // key.
  EXPECT_EQ(turn(1523.0), turn(1523));
  EXPECT_NE(turn(1523.0), turn(1523.5));
  // Zero and no duration must differ; a missing duration renders as None.
  EXPECT_NE(turn(0.0), turn(std::nullopt));
  EXPECT_EQ(turn(1e16), turn(1e16));
  // Doubles near 1e16 lie 2 apart, so 1.0000000000000002e16 is the next one up; distinct keys show
  // the rendering keeps full precision there.
  EXPECT_NE(turn(1e16), turn(1.0000000000000002e16));
}

TEST(MatchGeneration, AnEmptyLiveLogTakesTheRebuiltLogAsItIs) {
  LogCapture log;
  // Head 0: the opening rollback takes final seq 1 and the rebuilt events follow it.
  const auto generation = matched({}, {ev(1, user("a")), ev(2, assistant("m1"))}, 0);
  ASSERT_EQ(generation.events.size(), 3u);
  EXPECT_EQ(generation.events[0].payload, EventPayload(EventPayload::Rollback{.to_seq = 0}));
  EXPECT_EQ(briefs(generation), (std::vector<std::string>{"user a", "assistant m1"}));
  // A rebuilt event keeps its own created_at.
  EXPECT_EQ(generation.events[2].created_at, ev(2, assistant("m1")).created_at);
  // Final seqs start at head + 1 = 1 for the rollback, so rebuilt 1 becomes 2 and rebuilt 2
  // becomes 3.
  EXPECT_EQ(generation.rebuilt_to_final, (std::unordered_map<std::int64_t, std::int64_t>{{1, 2}, {2, 3}}));
  EXPECT_EQ(generation.carried, 0u);
  EXPECT_EQ(generation.dropped, 0u);
  // Nothing was dropped, so no left-behind warning is logged.
  EXPECT_EQ(log.take().find("left behind"), std::string::npos);
}

TEST(MatchGeneration, WithoutRebuiltEventsTheKeptOnesOpenTheGenerationAndTheRestIsReported) {
  LogCapture log;
  // Head 9: the rollback takes 10, and the two kept old events become 11 and 12.
  const auto generation = matched({ev(1, user("a")), ev(2, approval("r1")), ev(3, result("t1")), ev(4, result("t2")),
                                   ev(5, EventPayload::SettingsChanged{.field = "model"})},
                                  {}, 9);
  // The user message and both tool results have keys but no rebuilt counterpart, so they are
  // dropped rather than carried.
  EXPECT_EQ(briefs(generation), (std::vector<std::string>{"approval r1", "settings_changed"}));
  EXPECT_EQ(generation.carried, 2u);
  EXPECT_EQ(generation.dropped, 3u);
  // old_to_final has an entry only for old events that reach the generation; dropped seqs 1, 3 and
  // 4 are absent.
  EXPECT_EQ(generation.old_to_final, (std::unordered_map<std::int64_t, std::int64_t>{{2, 11}, {5, 12}}));
  const std::string warning = log.take();
  EXPECT_NE(warning.find("WARN session_log::rebuild: old events with no counterpart in the transcript were left "
                         "behind dropped="),
            std::string::npos)
      << warning;
  // The counts by type, as a map; the logger quotes the field.
  EXPECT_NE(warning.find(R"(\"tool_result\": 2)"), std::string::npos) << warning;
  // The counts are per payload tag: two tool_result and one user_message make the dropped=3 total.
  EXPECT_NE(warning.find(R"(\"user_message\": 1)"), std::string::npos) << warning;
}

// Old A, C (kept without counterpart), B: C goes right after A's counterpart,
// unless B's counterpart comes earlier in the rebuilt log, then right before it.
TEST(MatchGeneration, CarriedEventsTakeTheEarlierOfTheirTwoPlaces) {
  // The approval at seq 2 has no key, so it is always carried; its place depends on where the
  // counterparts of seqs 1 and 3 fall.
  const std::vector<LogEvent> old = {ev(1, user("a")), ev(2, approval("c")), ev(3, user("b"))};
  struct Case {
    const char* name;
    std::vector<LogEvent> rebuilt;
    std::vector<std::string> generation;
  };
  // In "crossed", user b's counterpart is the first rebuilt event, earlier than user a's, so C
  // goes right before it and opens the generation.
  const Case cases[] = {
      {"straight", {ev(5, user("a")), ev(7, assistant("x")), ev(10, user("b"))},
       {"user a", "approval c", "assistant x", "user b"}},
      {"crossed", {ev(5, user("b")), ev(7, assistant("x")), ev(10, user("a"))},
       {"approval c", "user b", "assistant x", "user a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Head 3 matches the three old events; the rebuilt seqs 5, 7 and 10 show that gaps in the
    // rebuilt numbering do not matter.
    const auto generation = matched(old, c.rebuilt, 3);
    EXPECT_EQ(briefs(generation), c.generation);
    EXPECT_EQ(generation.carried, 1u);
    EXPECT_EQ(generation.dropped, 0u);
  }
}

TEST(MatchGeneration, AFailedMessageIsCarriedAndItsFailureFollowsIt) {
  // The MessageFailed names seq 2, the old "lost" message it belongs to.
  const auto generation = matched(
      {ev(1, user("sent")), ev(2, user("lost")), ev(3, EventPayload::MessageFailed{.message_seq = 2, .reason = "x"})},
      {ev(1, user("sent")), ev(2, user("lost"))}, 3);
  // The failed message never reached the agent: the rebuilt "lost" is no
  // counterpart of it and enters unmerged.
  EXPECT_EQ(briefs(generation), (std::vector<std::string>{"user sent", "user lost", "failed 6", "user lost"}));
  // With head 3 the final seqs run rollback 4, sent 5, carried lost 6, failure 7 and rebuilt lost
  // 8, and the failure's message_seq is rewritten from 2 to 6, the final seq of its carried
  // message.
  EXPECT_EQ(generation.old_to_final.at(2), 6);
  EXPECT_EQ(generation.carried, 2u);
}

TEST(MatchGeneration, RetractedAssistantMessagesAreKept) {
  // m1 is named in the fallback's retracted list, so it is carried without a counterpart; m2 is
  // not named, has no counterpart and is dropped.
  const auto generation = matched(
      {ev(1, assistant("m1")), ev(2, assistant("m2")),
       ev(3, EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s", .retracted = {"m1"}})},
      {ev(1, EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s"})}, 3);
  // The fallback keys match ("fallback a b"), so the two fallbacks pair despite the differing
  // retracted lists.
  EXPECT_EQ(briefs(generation), (std::vector<std::string>{"assistant m1", "model_fallback"}));
  EXPECT_EQ(generation.dropped, 1u) << "m2 is gone";
  // The merged fallback keeps the old retracted list that the rebuilt one lacks.
  EXPECT_EQ(generation.events[2].payload.get_if<EventPayload::ModelFallback>()->retracted,
            std::vector<std::string>{"m1"});
}

TEST(MatchGeneration, MatchedEventsMergeByType) {
  const UserUpload upload{.blob = "b", .filename = "f", .mime = "text/plain", .size_bytes = 1, .path = "/p"};
  std::vector<LogEvent> rebuilt = {ev(1, EventPayload::UserMessage{.content = "old", .mid_turn = true}),
                                   ev(2, EventPayload::TurnCompleted{.subtype = "success", .duration_ms = 100}),
                                   ev(3, result("t1")), ev(4, result("t2", "Grep"))};
  // Rebuilt timestamps are set far later than the old ones, so the test can tell whose created_at
  // the merged event takes.
  for (auto& event : rebuilt) event.created_at = "2030-01-01T00:00:0" + std::to_string(event.seq) + "+00:00";
  const auto generation = matched(
      {ev(1, EventPayload::UserMessage{.content = "old", .author = "ann", .uploads = {upload}}),
       ev(2, EventPayload::TurnCompleted{.subtype = "success", .cost_usd = 0.5, .duration_ms = 100, .usage = json{{"in", 1}}}),
       ev(3, result("t1", "Bash")), ev(4, result("t2", "Read"))},
      rebuilt, 4);
  ASSERT_EQ(generation.events.size(), 5u);
  // The merged user message keeps the old author and uploads and gains the rebuilt mid_turn flag.
  EXPECT_EQ(generation.events[1].payload,
            EventPayload(EventPayload::UserMessage{.content = "old", .author = "ann", .uploads = {upload}, .mid_turn = true}));
  // The turn keeps the old cost and usage, which the rebuilt turn lacks.
  EXPECT_EQ(generation.events[2].payload,
            EventPayload(EventPayload::TurnCompleted{.subtype = "success", .cost_usd = 0.5, .duration_ms = 100,
                                                     .usage = json{{"in", 1}}}));
  EXPECT_EQ(generation.events[2].created_at, "2030-01-01T00:00:02+00:00") << "the rebuilt event's time";
  // A rebuilt tool result name wins when set (Grep over Read); when empty the old name stays
  // (Bash).
  EXPECT_EQ(generation.events[3].payload.get_if<EventPayload::ToolResult>()->name, "Bash");
  EXPECT_EQ(generation.events[4].payload.get_if<EventPayload::ToolResult>()->name, "Grep");
  EXPECT_EQ(generation.old_to_final, (std::unordered_map<std::int64_t, std::int64_t>{{1, 6}, {2, 7}, {3, 8}, {4, 9}}));
}

TEST(MatchGeneration, OneToOneInOrderAndStreamsApart) {
  // The two old t1 results compete for one rebuilt t1 and the first in order takes it. The old t9
  // is on stream s1 and the rebuilt one on s2, so their keys differ and neither pairs.
  const auto generation = matched({ev(1, result("t1")), ev(2, result("t1")), ev(3, result("t9", "A"), "s1")},
                                  {ev(1, result("t1")), ev(2, result("t9"), "s2")}, 3);
  EXPECT_EQ(generation.old_to_final, (std::unordered_map<std::int64_t, std::int64_t>{{1, 5}}));
  EXPECT_EQ(generation.dropped, 2u) << "the later t1 and the t9 of another stream";
  // events[2] is the rebuilt t9 at final seq 6; it entered unpaired, so it keeps its empty name.
  EXPECT_EQ(generation.events[2].payload.get_if<EventPayload::ToolResult>()->name, "") << "unmerged";

  const auto two = matched({ev(1, result("t1", "A"))}, {ev(1, result("t1")), ev(2, result("t1"))}, 1);
  // Of two equal rebuilt candidates the first pairs: rebuilt seq 1 follows the rollback at 2 and
  // so gets final 3.
  EXPECT_EQ(two.old_to_final.at(1), 3) << "the lower scratch seq";
}

TEST(MatchGeneration, RebuiltRollbacksAreRenumbered) {
  // Rolled-back rebuilt events still enter, and the rollback removes them there too.
  const auto generation = matched({ev(1, approval("r"))},
                                  {ev(1, user("a")), ev(2, user("b")), ev(3, rollback(1)), ev(4, rollback(0)),
                                   ev(5, user("c"))},
                                  1);
  // rollback(1) is rewritten to 4, user a's final seq. rollback(0), the start of the rebuilt log,
  // becomes 3, the last event before the first rebuilt one, here the carried approval.
  EXPECT_EQ(briefs(generation),
            (std::vector<std::string>{"approval r", "user a", "user b", "rollback 4", "rollback 3", "user c"}));
  EXPECT_EQ(generation.rebuilt_to_final.at(3), 6);

  // Seq 5 appears only after the rollback and 9 not at all; both targets are reported as unknown
  // and no generation is made.
  for (std::int64_t target : {5, 9}) {
    SCOPED_TRACE(target);
    auto failed = match_generation({}, std::vector<LogEvent>{ev(1, user("a")), ev(2, rollback(target)), ev(5, user("b"))}, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "rollback to unknown rebuilt seq " + std::to_string(target));
  }
}

TEST(MatchGeneration, RolledBackRebuiltEventsNeverMatch) {
  // The rebuilt user a is undone by the rollback to 0, so the old user a finds no counterpart and
  // is dropped.
  const auto generation = matched({ev(1, user("a"))}, {ev(1, user("a")), ev(2, rollback(0)), ev(3, user("z"))}, 1);
  EXPECT_EQ(generation.dropped, 1u);
  EXPECT_TRUE(generation.old_to_final.empty());
}

}  // namespace
}  // namespace session_log::import
