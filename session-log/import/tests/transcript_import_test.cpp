#include "session-log/import/transcript_import.hpp"

#include "session-log/effective.hpp"
#include "session-log/import/tests/transcript_lines.hpp"
#include "session-log/tests/event_printers.hpp"
#include "session-log/tests/store_fixture.hpp"

#include <gmock/gmock.h>

namespace session_log::import {
namespace {

using session_log::testing::StoreTest;
using testing::assistant_line;
using testing::json;
using testing::records;
using testing::text_blocks;
using testing::tool_result_blocks;
using testing::tool_use_blocks;
using testing::user_line;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One event as a short text: its type and what tells it apart.
std::string brief(const LogEvent& event) {
  const EventPayload& p = event.payload;
  std::string text;
  if (const auto* user = p.get_if<EventPayload::UserMessage>()) {
    text = "user " + (user->content->is_string() ? user->content->get<std::string>() : user->content->dump());
    if (user->mid_turn) text += " (mid-turn)";
  } else if (const auto* assistant = p.get_if<EventPayload::AssistantMessage>()) {
    text = "assistant " + assistant->message_id;
  } else if (const auto* result = p.get_if<EventPayload::ToolResult>()) {
    text = "result " + result->tool_use_id;
  } else if (const auto* rollback = p.get_if<EventPayload::Rollback>()) {
    text = "rollback " + std::to_string(rollback->to_seq) + " " + rollback->claude_anchor.value_or("-");
  } else if (const auto* compacted = p.get_if<EventPayload::Compacted>()) {
    text = "compacted " + compacted->summary.value_or("-");
  } else {
    text = std::string(p.tag());
  }
  if (event.stream) text += " @" + *event.stream;
  return text;
}

class TranscriptImportTest : public StoreTest {
 protected:
  void SetUp() override { log_ = open(); }

  ImportSummary run(const std::vector<std::string>& lines, bool live = false, const Subagents& subagents = {}) {
    const auto batch = records(lines);
    auto outcome = import_records(*log_, batch, subagents, live);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().full());
    return outcome ? outcome.value() : ImportSummary{};
  }

  std::vector<std::string> all() {
    std::vector<std::string> out;
    const auto events = log_->events_from(1).value();
    for (const auto& event : events) out.push_back(brief(event));
    return out;
  }

  std::vector<std::string> effective() {
    std::vector<std::string> out;
    for (const auto& event : effective_events(log_->events_from(1).value())) out.push_back(brief(event));
    return out;
  }

  // Replaces the log by a new empty one.
  void fresh_log() {
    log_ = store::connect_and_migrate(session_log::testing::kSessionId,
                                      dir_.path() / ("log-" + std::to_string(++logs_) + ".db"))
               .value();
  }

  std::int64_t seq_of(const std::string& uuid) { return log_->seq_for_jsonl_uuid(uuid).value().value_or(-1); }

  std::shared_ptr<SessionLog> log_;
  int logs_ = 0;
};

// A turn with a tool call: u1 → a1 (tool use) → r1 (result) → a2 (answer),
// then its duration, a title, a summary and an attachment.
std::vector<std::string> turn() {
  return {
      user_line("u1", std::nullopt, "list files"),
      assistant_line("a1", "u1", "m1", tool_use_blocks("t1")),
      user_line("r1", "a1", tool_result_blocks("t1", "a.txt"), {{"toolUseResult", {{"stdout", "a.txt"}}}}),
      assistant_line("a2", "r1", "m2", text_blocks("one file")),
      R"({"type":"system","subtype":"turn_duration","uuid":"d1","parentUuid":"a2","durationMs":1500})",
      R"({"type":"ai-title","aiTitle":"  Listing files ","sessionId":"s"})",
      R"({"type":"summary","summary":"Listing","leafUuid":"a2"})",
      R"({"type":"attachment","uuid":"x1","parentUuid":"d1","attachment":{"type":"file"}})",
  };
}

TEST_F(TranscriptImportTest, ReimportAppendsNothingAndSkipsEverything) {
  const ImportSummary first = run(turn());
  EXPECT_EQ(first, (ImportSummary{.tip_uuid = "x1", .ai_title = "Listing files", .appended = 5, .skipped = 3}));
  EXPECT_THAT(all(), ElementsAre("user list files", "assistant m1", "result t1", "assistant m2", "turn_completed"));
  EXPECT_EQ(seq_of("d1"), 5);
  EXPECT_EQ(seq_of("x1"), 5) << "a record without events stands on its place in the chain";
  EXPECT_EQ(log_->import_state().value(), (ImportState{0, "x1"}));

  const ImportSummary second = run(turn());
  EXPECT_EQ(second, (ImportSummary{.tip_uuid = "x1", .ai_title = "Listing files", .skipped = 8}));
  EXPECT_EQ(all().size(), 5u);
}

TEST_F(TranscriptImportTest, EmptyBatchWritesTheStateBack) {
  ASSERT_TRUE(log_->set_import_state(321, "tip"));
  EXPECT_EQ(run({}), (ImportSummary{.tip_uuid = "tip"}));
  EXPECT_EQ(log_->import_state().value(), (ImportState{321, "tip"}));
}

TEST_F(TranscriptImportTest, ChildrenBeforeTheirParentsAreMovedAfterThem) {
  run({
      assistant_line("a2", "u2", "m2", text_blocks("second")),
      assistant_line("a1", "u1", "m1", text_blocks("first")),
      user_line("u2", "a1", "again"),
      user_line("u1", std::nullopt, "hello"),
  });
  // u2 stands after its parent a1, but a1 moves behind u1: u2 follows it there.
  EXPECT_THAT(all(), ElementsAre("user hello", "assistant m1", "user again", "assistant m2"));
  EXPECT_EQ(log_->import_state().value().tip_uuid, "a2");

  // Parents in a loop: the first has a parent the log cannot know and
  // follows the tip; the second follows it.
  fresh_log();
  EXPECT_EQ(run({user_line("x", "y", "one"), user_line("y", "x", "two")}),
            (ImportSummary{.tip_uuid = "y", .appended = 2}));
}

TEST_F(TranscriptImportTest, BranchesBecomeRollbacks) {
  run({
      user_line("u1", std::nullopt, "first"),
      assistant_line("a1", "u1", "m1", text_blocks("one")),
      user_line("u2", "a1", "second"),
      assistant_line("a2", "u2", "m2", text_blocks("two")),
  });
  // The user edited "second": the new prompt hangs off a1 again.
  const ImportSummary branch = run({user_line("u3", "a1", "edited"), assistant_line("a3", "u3", "m3", text_blocks("three"))});
  EXPECT_EQ(branch.rollbacks, 1u);
  EXPECT_EQ(branch.appended, 2u);
  EXPECT_THAT(all(), ElementsAre("user first", "assistant m1", "user second", "assistant m2", "rollback 2 a1",
                                 "user edited", "assistant m3"));
  EXPECT_THAT(effective(), ElementsAre("user first", "assistant m1", "user edited", "assistant m3"));

  // A record without a parent while there is a tip starts over.
  const ImportSummary fresh = run({user_line("u9", std::nullopt, "clear")});
  EXPECT_EQ(fresh.rollbacks, 1u);
  EXPECT_THAT(effective(), ElementsAre("user clear"));
  EXPECT_EQ(all()[7], "rollback 0 -");
}

// Records without events (attachments and the like) are linked into the
// chain: they stand on their parent's place and carry the tip along only
// from where the tip stands.
TEST_F(TranscriptImportTest, RecordsWithoutEventsStandOnTheirParentsPlace) {
  run({user_line("u1", std::nullopt, "first"), assistant_line("a1", "u1", "m1", text_blocks("one"))});
  const auto attachment = [](const std::string& uuid, const std::optional<std::string>& parent) {
    return json{{"type", "attachment"}, {"uuid", uuid}, {"parentUuid", testing::parent_value(parent)},
                {"attachment", {{"type", "date"}}}}
        .dump();
  };
  struct Step {
    const char* name;
    std::string line;
    std::int64_t mapped;  // -1: not mapped
    std::string tip;
  };
  const Step steps[] = {
      {"child of the tip", attachment("x1", "a1"), 2, "x1"},
      {"child of the tip's own place", attachment("x2", "a1"), 2, "x2"},
      {"child of an earlier place", attachment("x3", "u1"), 1, "x2"},
      {"unknown parent", attachment("x4", "nowhere"), -1, "x2"},
      {"no parent while there is a tip", attachment("x5", std::nullopt), -1, "x2"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(run({step.line}), (ImportSummary{.tip_uuid = step.tip, .skipped = 1}));
    EXPECT_EQ(seq_of(nlohmann::json::parse(step.line)["uuid"].get<std::string>()), step.mapped);
  }
  EXPECT_EQ(all().size(), 2u);
}

// A parent that is neither in the log nor in the batch was lost (a line that
// could not be read): its child follows the tip instead of waiting for it,
// and so does the rest of the session.
TEST_F(TranscriptImportTest, RecordsWithAnUnknownParentFollowTheTip) {
  run({user_line("u1", std::nullopt, "hello"), assistant_line("a1", "u1", "m1", text_blocks("one"))});
  const ImportSummary orphan = run({assistant_line("a2", "lost", "m2", text_blocks("two")),
                                    user_line("u2", "a2", "more")});
  EXPECT_EQ(orphan, (ImportSummary{.tip_uuid = "u2", .appended = 2}));
  EXPECT_THAT(all(), ElementsAre("user hello", "assistant m1", "assistant m2", "user more"));
}

// An assistant message comes as several records, one per content block, and
// tool results can come in between; a later block continues the same turn.
TEST_F(TranscriptImportTest, TurnContinuationAppendsNoRollback) {
  struct Case {
    const char* name;
    std::size_t results;  // tool results between the parent and the tip
    bool other_message;   // an assistant message of another id among them
    bool rollback;
  };
  const Case cases[] = {
      {"one result", 1, false, false},
      {"64 results", 64, false, false},
      {"65 results", 65, false, true},
      {"another message in between", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    json blocks = json::array();
    for (std::size_t i = 0; i < c.results; ++i) {
      blocks.push_back({{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(i)}, {"content", "ok"}});
    }
    std::vector<std::string> lines = {
        user_line("u1", std::nullopt, "go"),
        assistant_line("a1", "u1", "m1", tool_use_blocks("t0")),
        user_line("r1", "a1", blocks),
    };
    if (c.other_message) lines.push_back(assistant_line("b1", "r1", "m9", text_blocks("aside")));
    run(lines);
    const ImportSummary next = run({assistant_line("a1b", "a1", "m1", tool_use_blocks("t99"))});
    EXPECT_EQ(next.rollbacks, c.rollback ? 1u : 0u);
    EXPECT_EQ(next.appended, 1u);
    EXPECT_EQ(next.tip_uuid, "a1b");
    const auto events = all();
    EXPECT_EQ(events.back(), "assistant m1");
    EXPECT_EQ(events[events.size() - 2] == "rollback 2 a1", c.rollback);
  }
}

TEST_F(TranscriptImportTest, LiveImportFindsTheEventsRecordedFromTheStream) {
  // What the tracker recorded while the agent ran.
  append_all(*log_, {EventPayload::UserMessage{.content = "list files", .author = "ann"},
                     session_log::testing::assistant("m1", {session_log::testing::tool_use_block("t1")}),
                     EventPayload::ToolResult{.tool_use_id = "t1", .name = "Bash", .output = "a.txt"},
                     EventPayload::Interrupted{}});
  const ImportSummary outcome = run(
      {
          user_line("u1", std::nullopt, "list files"),
          assistant_line("a1", "u1", "m1", tool_use_blocks("t1")),
          user_line("r1", "a1", tool_result_blocks("t1", "a.txt")),
          user_line("i1", "r1", text_blocks("[Request interrupted by user]")),
      },
      /*live=*/true);
  EXPECT_EQ(outcome, (ImportSummary{.tip_uuid = "i1", .reconciled = 4}));
  EXPECT_EQ(all().size(), 4u);
  EXPECT_EQ(seq_of("u1"), 1);
  EXPECT_EQ(seq_of("a1"), 2);
  EXPECT_EQ(seq_of("r1"), 3);
  EXPECT_EQ(seq_of("i1"), 4);

  // Not live, the same transcript would be appended anew.
  fresh_log();
  append_all(*log_, {EventPayload::UserMessage{.content = "list files"}});
  EXPECT_EQ(run({user_line("u1", std::nullopt, "list files")}).appended, 1u);
}

TEST_F(TranscriptImportTest, QueuedCommandMapsBothUuids) {
  run({user_line("u1", std::nullopt, "start"), assistant_line("a1", "u1", "m1", text_blocks("working"))});
  const ImportSummary outcome = run({
      R"({"type":"attachment","uuid":"q1","parentUuid":"a1","timestamp":"2025-06-01T10:00:05Z",)"
      R"("attachment":{"type":"queued_command","commandMode":"prompt","prompt":"and then this","source_uuid":"src1"}})",
  });
  EXPECT_EQ(outcome.appended, 1u);
  EXPECT_THAT(all(), ElementsAre("user start", "assistant m1", "user and then this (mid-turn)"));
  EXPECT_EQ(seq_of("q1"), 3);
  EXPECT_EQ(seq_of("src1"), 3);
  EXPECT_EQ(scalar(*log_, "SELECT created_at FROM events WHERE seq = 3"), "2025-06-01T10:00:05+00:00");
}

// Records are committed in groups: a failure leaves the log at the start of
// the failing group, and the retry, passing over what the groups before it
// took in, goes on from where they left the tip (no rollback back to a1).
TEST_F(TranscriptImportTest, FailureHalfwayLeavesTheGroupsBeforeItAndRetryAddsNoDuplicates) {
  struct Case {
    const char* name;
    GroupBounds bounds;
    std::vector<std::string> after_failure;
  };
  const Case cases[] = {
      {"one group", {}, {}},
      {"groups of two records", {.records = 2}, {"user first", "assistant m1"}},
      // A group open for its time bound commits, however few records it has.
      {"groups past their time", {.time = std::chrono::milliseconds(0)}, {"user first", "assistant m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    ASSERT_TRUE(log_->set_import_state(77, std::nullopt));
    exec(*log_, "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.payload LIKE '%boom%' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto batch = records({
        user_line("u1", std::nullopt, "first"),
        assistant_line("a1", "u1", "m1", text_blocks("one")),
        user_line("r1", "a1", json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}},
                                           {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "boom"}}})),
        assistant_line("a2", "r1", "m2", text_blocks("two")),
    });
    const ImportOptions options{.bounds = c.bounds};
    auto failed = import_records(*log_, batch, {}, false, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to append event batch");
    EXPECT_EQ(log_->import_state().value(), (ImportState{77, std::nullopt}));
    EXPECT_THAT(all(), ElementsAreArray(c.after_failure));
    EXPECT_EQ(seq_of("r1"), -1);

    exec(*log_, "DROP TRIGGER refuse");
    auto retried = import_records(*log_, batch, {}, false, options);
    ASSERT_TRUE(retried) << retried.error().full();
    EXPECT_EQ(retried.value().appended, 5u - c.after_failure.size());
    EXPECT_EQ(retried.value().rollbacks, 0u);
    EXPECT_THAT(all(), ElementsAre("user first", "assistant m1", "result t1", "result t2", "assistant m2"));
    EXPECT_EQ(log_->import_state().value(), (ImportState{77, "a2"}));
  }
}

TEST_F(TranscriptImportTest, SideChainsNeedTheirAgentAndAnImportThatIsNotLive) {
  const std::vector<std::string> lines = {
      user_line("u1", std::nullopt, "research"),
      assistant_line("a1", "u1", "m1", tool_use_blocks("toolu_task")),
      user_line("s1", std::nullopt, "find it", {{"isSidechain", true}, {"agentId", "ag1"}}),
      assistant_line("s2", "s1", "sm1", text_blocks("found"), {{"isSidechain", true}, {"agentId", "ag1"}}),
  };
  const ImportSummary poll = run(lines, /*live=*/false);
  EXPECT_EQ(poll.skipped, 2u);
  EXPECT_THAT(all(), ElementsAre("user research", "assistant m1"));

  // Live, the tracker records the sub-agent's events from the stream itself.
  fresh_log();
  EXPECT_EQ(run(lines, /*live=*/true, Subagents{{"ag1", "toolu_task"}}).skipped, 2u);
  EXPECT_THAT(all(), ElementsAre("user research", "assistant m1"));

  fresh_log();
  const ImportSummary rebuilt = run(lines, false, Subagents{{"ag1", "toolu_task"}});
  EXPECT_EQ(rebuilt.appended, 3u) << "the sub-agent's prompt yields nothing";
  EXPECT_EQ(rebuilt.tip_uuid, "a1") << "side chains never move the tip";
  EXPECT_THAT(all(), ElementsAre("user research", "assistant m1", "assistant sm1 @toolu_task"));
  EXPECT_EQ(seq_of("s1"), -1);
  EXPECT_EQ(seq_of("s2"), 3);
}

TEST_F(TranscriptImportTest, LastPromptRewindsToItsLeaf) {
  const std::vector<std::string> conversation = {
      user_line("u1", std::nullopt, "first"),
      assistant_line("a1", "u1", "m1", text_blocks("one")),
      user_line("u2", "a1", "second"),
      assistant_line("a2", "u2", "m2", text_blocks("two")),
  };
  run(conversation);
  // Followed by a record that goes on from the tip: nothing happened.
  EXPECT_EQ(run({R"({"type":"last-prompt","leafUuid":"a1"})", user_line("u3", "a2", "third")}).rollbacks, 0u);
  EXPECT_EQ(log_->import_state().value().tip_uuid, "u3");

  const ImportSummary rewound = run({R"({"type":"last-prompt","leafUuid":"a1"})"});
  EXPECT_EQ(rewound, (ImportSummary{.tip_uuid = "a1", .rollbacks = 1}));
  EXPECT_EQ(all().back(), "rollback 2 a1");
  EXPECT_THAT(effective(), ElementsAre("user first", "assistant m1"));
  // Live, the harness rewinds itself; the record is passed over.
  EXPECT_EQ(run({R"({"type":"last-prompt","leafUuid":"u1"})"}, /*live=*/true), (ImportSummary{.tip_uuid = "a1"}));
}

TEST_F(TranscriptImportTest, CompactBoundaryCarriesTheSummaryThatFollows) {
  const std::vector<std::string> lines = {
      user_line("u1", std::nullopt, "first"),
      assistant_line("a1", "u1", "m1", text_blocks("one")),
      R"({"type":"system","subtype":"compact_boundary","uuid":"c1","parentUuid":null,"logicalParentUuid":"a1",)"
      R"("compactMetadata":{"trigger":"auto","preTokens":9000}})",
      user_line("cs", "c1", "This session is being continued...", {{"isCompactSummary", true}}),
      user_line("u2", "cs", "next"),
  };
  const ImportSummary outcome = run(lines);
  EXPECT_EQ(outcome.appended, 4u);
  EXPECT_THAT(all(), ElementsAre("user first", "assistant m1", "compacted This session is being continued...", "user next"));
  EXPECT_EQ(seq_of("c1"), 3);
  EXPECT_EQ(seq_of("a1"), 3) << "the boundary's logical parent moves to it";
  EXPECT_EQ(seq_of("cs"), 3);

  // Live, the compaction the stream reported is found at or after the tip.
  fresh_log();
  append_all(*log_, {EventPayload::UserMessage{.content = "first"}, session_log::testing::assistant_text("m1", "one"),
                     EventPayload::Compacted{.trigger = "auto"}});
  const ImportSummary live = run(lines, /*live=*/true);
  EXPECT_EQ(live.reconciled, 3u);
  EXPECT_EQ(live.appended, 1u);
  EXPECT_EQ(seq_of("c1"), 3);
}

TEST_F(TranscriptImportTest, ModelFallbackOnlyWhenNotLive) {
  const std::vector<std::string> lines = {
      user_line("u1", std::nullopt, "first"),
      R"({"type":"system","subtype":"model_refusal_fallback","uuid":"f1","parentUuid":"u1","originalModel":"a","fallbackModel":"b"})",
  };
  EXPECT_EQ(run(lines).appended, 2u);
  EXPECT_EQ(all().back(), "model_fallback");
  fresh_log();
  const ImportSummary live = run(lines, /*live=*/true);
  EXPECT_EQ(live.appended, 1u);
  EXPECT_EQ(live.skipped, 1u);
  EXPECT_EQ(seq_of("f1"), 1) << "linked like a record without events";
}

}  // namespace
}  // namespace session_log::import
