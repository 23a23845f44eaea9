// Whole rollout batches imported into a real store: each line type, the
// identities that make a re-read append nothing, the assistant message that
// a compaction supersedes, links to live events, and a re-read after a
// failure half-way through a batch.

#include <gtest/gtest.h>

#include <map>

#include "rollout_fixture.hpp"

namespace session_log::import::testing {
namespace {

// Builds a response_item line for an assistant message with one output_text block. The id and text
// are pasted into the JSON unescaped, so they must not contain a quote or a backslash.
std::string assistant_message(const std::string& id, const std::string& text) {
  return response_item(R"({"type":"message","role":"assistant","id":")" + id +
                       R"(","content":[{"type":"output_text","text":")" + text + R"("}]})");
}

// A batch of every kind of line, as one turn of codex writes it.
std::vector<std::string> one_turn() {
  // Twelve lines, one of each kind. The session_init it yields takes its model and cwd from the
  // turn_context and its session id "S" from the session_meta before it, though the session_meta
  // line itself counts as skipped.
  return {
      line("session_meta", R"({"session_id":"S","cwd":"/w","originator":"x"})"),
      line("turn_context", R"({"model":"gpt-x","cwd":"/w","approval_policy":"never"})"),
      event_msg(R"({"type":"user_message","message":"list files"})"),
      response_item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"list files"}]})"),
      response_item(R"({"type":"reasoning","id":"rs_1","summary":["plain",{"type":"summary_text","text":"boxed"},5]})"),
      response_item(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"exec_command","arguments":"{\"cmd\":\"ls\",\"yield_time_ms\":10}"})"),
      event_msg(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":5,"cached_input_tokens":1,"output_tokens":2}}})"),
      response_item(R"({"type":"function_call_output","call_id":"call_1","output":{"content":"a.txt","success":true}})"),
      assistant_message("msg_1", "One file."),
      event_msg(R"({"type":"task_complete","turn_id":"t1","duration_ms":900})"),
      line("compacted", R"({"window_id":"w1","message":"summary"})"),
      line("mystery", R"({})"),
  };
}

// Worked values: input_tokens 5 with 1 cached gives input_tokens 4 and cache_read_input_tokens 1.
// The reasoning summary's strings "plain" and "boxed" are joined by a line feed and the number 5
// is dropped. exec_command with cmd "ls" becomes Bash with command "ls", losing yield_time_ms. The
// tool use's message_id is the call_id, not the item id fc_1. duration_ms 900 is stored as 900.0.
const std::vector<std::string> kOneTurnStored{
    R"({"type":"session_init","claude_session_id":"S","model":"gpt-x","cwd":"/w","tools":[]})",
    R"({"type":"user_message","content":"list files"})",
    R"({"type":"assistant_message","message_id":"rs_1","model":"gpt-x","content":[{"thinking":"plain\nboxed","type":"thinking"}]})",
    R"({"type":"assistant_message","message_id":"call_1","model":"gpt-x","content":[{"id":"call_1","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]})",
    R"({"type":"tool_result","tool_use_id":"call_1","name":"","output":"a.txt","is_error":false})",
    R"({"type":"assistant_message","message_id":"msg_1","model":"gpt-x","content":[{"text":"One file.","type":"text"}]})",
    R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":900.0,"usage":{"cache_read_input_tokens":1,"input_tokens":4,"output_tokens":2}})",
    R"({"type":"compacted","trigger":"unknown","summary":"summary"})",
};

// The second import checks identities: each of the 12 lines, including the 4 skipped the first
// time, counts as skipped, and the stored payloads stay the same.
TEST_F(RolloutTest, OneTurnGivesItsConversationAndASecondImportNothing) {
  const auto first = import(one_turn());
  EXPECT_EQ(payloads(), kOneTurnStored);
  // Skipped: session_meta, the user's response item, token_count, the unknown line.
  EXPECT_EQ(first, (ImportSummary{.appended = 8, .skipped = 4}));

  const auto again = import(one_turn());
  EXPECT_EQ(again, (ImportSummary{.skipped = 12}));
  EXPECT_EQ(payloads(), kOneTurnStored);
}

// A resumed thread writes a new segment whose byte offsets start at 0 again:
// lines with no identity of their own are told apart by their time, so the
// first line of the second segment is not taken for the first one's.
TEST_F(RolloutTest, LinesAtTheSameOffsetOfTwoSegmentsAreBothImported) {
  // Each import reads its batch from offset 0, so both lines sit at the same offset. Only their
  // different time stamps keep the second from being taken as already imported.
  EXPECT_EQ(import({line("compacted", R"({"message":"first"})", "2026-01-02T03:04:05.000Z")}),
            (ImportSummary{.appended = 1}));
  EXPECT_EQ(import({line("compacted", R"({"message":"second"})", "2026-01-02T04:00:00.000Z")}),
            (ImportSummary{.appended = 1}));
  EXPECT_EQ(payloads(), (std::vector<std::string>{
                            R"({"type":"compacted","trigger":"unknown","summary":"first"})",
                            R"({"type":"compacted","trigger":"unknown","summary":"second"})"}));
}

// The line's stamp 05:04:05.250 at +02:00 is 03:04:05.250 in UTC. Only the first 23 characters are
// compared, so the form of any zone suffix is left open.
TEST_F(RolloutTest, TheCreatedAtOfEventsIsTheLinesTimeInUtc) {
  import({line("compacted", R"({"message":"s"})", "2026-01-02T05:04:05.250+02:00")});
  const auto events = log_->events_from(1).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].created_at.substr(0, 23), "2026-01-02T03:04:05.250");
}

// An empty batch still writes the single import_state row: offset 0 and no tip at first. After
// set_import_state(77, "tip-1"), it keeps both values and reports the tip in the summary.
TEST_F(RolloutTest, AnEmptyBatchRewritesTheImportStateAndReportsItsTip) {
  EXPECT_EQ(import({}), ImportSummary{});
  EXPECT_EQ(log_->import_state().value(), (ImportState{0, std::nullopt}));
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM import_state"), "1");

  ASSERT_TRUE(log_->set_import_state(77, "tip-1"));
  EXPECT_EQ(import({}), (ImportSummary{.tip_uuid = "tip-1"}));
  EXPECT_EQ(log_->import_state().value(), (ImportState{77, "tip-1"}));
  EXPECT_TRUE(payloads().empty());
}

TEST_F(RolloutTest, ATurnContextAddsASessionInitOnlyWhenItChangesOne) {
  append(EventPayload::SessionInit{.claude_session_id = "S", .model = "gpt-x", .cwd = "/w",
                                   .tools = {"Bash"}});
  const auto summary = import({line("turn_context", R"({"model":"gpt-x"})"),
                               line("turn_context", R"({"model":"gpt-x"})"),
                               line("turn_context", R"({"model":"gpt-y","cwd":"/v"})"),
                               line("turn_context", R"({"model":"gpt-y"})")});
  // The stored init has tools; the built one never does, so the first differs.
  EXPECT_EQ(summary, (ImportSummary{.appended = 2, .skipped = 2}));
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"type":"session_init","claude_session_id":"S","model":"gpt-x","cwd":"/w","tools":["Bash"]})",
                R"({"type":"session_init","claude_session_id":"S","model":"gpt-x","cwd":"/w","tools":[]})",
                R"({"type":"session_init","claude_session_id":"S","model":"gpt-y","cwd":"/v","tools":[]})"}));
}

// In each case a single response_item is imported into a fresh log. An empty `stored` means the
// line is only counted as skipped.
TEST_F(RolloutTest, ResponseItemsOfEveryShape) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> stored;  // empty: skipped
  };
  // In the first case, the text block without a type is kept and the refusal without text is
  // dropped. With no id and no turn context, message_id and model are empty. In the second case,
  // U+3000 counts as white space.
  const Case cases[] = {
      {"a message with one blank and one non-blank text keeps both",
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"  "},{"text":"x"},{"type":"refusal"}]})",
       {R"({"type":"assistant_message","message_id":"","model":"","content":[{"text":"  ","type":"text"},{"text":"x","type":"text"}]})"}},
      {"a message of only white space is skipped",
       R"({"type":"message","role":"assistant","id":"m","content":[{"type":"output_text","text":" \u3000\n"}]})",
       {}},
      {"a message that is no array of content is skipped",
       R"({"type":"message","role":"assistant","id":"m","content":"text"})", {}},
      {"a reasoning item with an empty summary is skipped",
       R"({"type":"reasoning","id":"r","summary":[],"content":[{"text":"hidden"}]})", {}},
      {"a reasoning item's empty texts still count",
       R"({"type":"reasoning","summary":[""]})",
       {R"({"type":"assistant_message","message_id":"","model":"","content":[{"thinking":"","type":"thinking"}]})"}},
      {"a function call with arguments that are no JSON",
       R"({"type":"function_call","call_id":"c","name":"exec_command","arguments":"{not json"})",
       {R"({"type":"assistant_message","message_id":"c","model":"","content":[{"id":"c","input":{"command":""},"name":"Bash","type":"tool_use"}]})"}},
      {"another function keeps its name and arguments",
       R"({"type":"function_call","id":"fc","name":"apply_patch","arguments":"[1,{\"a\":2}]"})",
       {R"({"type":"assistant_message","message_id":"fc","model":"","content":[{"id":"fc","input":[1,{"a":2}],"name":"apply_patch","type":"tool_use"}]})"}},
      {"an output object without text content is written as JSON",
       R"({"type":"function_call_output","call_id":"c","output":{"content":[1],"ok":true}})",
       {R"({"type":"tool_result","tool_use_id":"c","name":"","output":"{\"content\":[1],\"ok\":true}","is_error":false})"}},
      {"a missing output is the text null",
       R"({"type":"function_call_output","call_id":"c"})",
       {R"({"type":"tool_result","tool_use_id":"c","name":"","output":"null","is_error":false})"}},
      {"a user message is skipped", R"({"type":"message","role":"user","content":[{"text":"hi"}]})", {}},
      {"another item type is skipped", R"({"type":"local_shell_call","call_id":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases reuse the ids "m" and "c". Without a fresh log, a later case would be skipped
    // as already imported.
    log_ = open_fresh();
    const auto summary = import({response_item(c.payload)});
    EXPECT_EQ(payloads(), c.stored);
    EXPECT_EQ(summary.appended, c.stored.size());
    // A line is either appended as one event or skipped; no case yields both.
    EXPECT_EQ(summary.skipped, c.stored.empty() ? 1u : 0u);
  }
}

// With no call_id, each output's identity is the empty call id followed by "#output". The second
// output matches the first and is skipped, and the mapping points to seq 1.
TEST_F(RolloutTest, OutputsWithoutAnyIdShareOneIdentitySoOnlyTheFirstIsImported) {
  const auto summary =
      import({response_item(R"({"type":"function_call_output","output":"first"})"),
              response_item(R"({"type":"function_call_output","output":"second"})")});
  EXPECT_EQ(summary, (ImportSummary{.appended = 1, .skipped = 1}));
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"type":"tool_result","tool_use_id":"","name":"","output":"first","is_error":false})"}));
  EXPECT_EQ(mappings(), (std::vector<std::pair<std::string, std::int64_t>>{{"#output", 1}}));
}

// The message is left out only when the compaction's summary ends with its text, white space
// aside: the leading spaces in the text and the trailing " \n" in the summary are ignored. The
// compaction must also be in the same batch, with only event messages or turn contexts between the
// two.
TEST_F(RolloutTest, AnAssistantMessageRepeatedByTheNextCompactionIsLeftOut) {
  const std::string compaction =
      line("compacted", R"({"window_id":"w","message":"Earlier work.\nDone: all tests pass. \n"})");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
    std::size_t assistant_messages;
  };
  const Case cases[] = {
      {"with only event messages and turn contexts between",
       {{assistant_message("m", "  Done: all tests pass."),
         event_msg(R"({"type":"token_count","info":null})"), line("turn_context", R"({})"),
         compaction}},
       0},
      {"a response item between: imported",
       {{assistant_message("m", "Done: all tests pass."),
         response_item(R"({"type":"reasoning","summary":["s"]})"), compaction}},
       1},
      {"a compaction whose summary does not end with it: imported",
       {{assistant_message("m", "Something else."), compaction}},
       1},
      {"a compaction only in the next batch: imported",
       {{assistant_message("m", "Done: all tests pass.")}, {compaction}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = open_fresh();
    // Each batch is imported on its own, so in the last case the message is already stored before
    // the compaction is read.
    for (const auto& batch : c.batches) import(batch);
    std::size_t found = 0;
    const auto events = log_->events_from(1).value();
    for (const auto& event : events) {
      if (const auto* message = event.payload.get_if<EventPayload::AssistantMessage>()) {
        // The bool adds 1 for each assistant message with id "m".
        found += message->message_id == "m";
      }
    }
    EXPECT_EQ(found, c.assistant_messages);
  }
}

// The w1 line has a window_id, which wins over its window_number 9. The 3 line has an integer
// window_number and no window_id, so it is keyed by session "S" and that number. The values -1 and
// 2.5 are not taken as window numbers.
TEST_F(RolloutTest, CompactionsAreRecognisedByWindowIdOrSessionAndWindowNumber) {
  const std::vector<std::string> batch{
      line("session_meta", R"({"session_id":"S"})"),
      line("compacted", R"({"window_id":"w1","window_number":9,"message":""})"),
      line("compacted", R"({"window_number":3})"),
      line("compacted", R"({"window_number":-1,"message":"neg"})"),
      line("compacted", R"({"window_number":2.5})"),
  };
  // The session_meta is the one skipped line; the four compactions are appended as seqs 1 to 4.
  EXPECT_EQ(import(batch), (ImportSummary{.appended = 4, .skipped = 1}));
  const auto identities = mapped();
  EXPECT_EQ(identities.at("codex-compacted:S:3"), 2);
  EXPECT_EQ(identities.at("codex-compacted:w1"), 1);
  // Those without a window are named by their place in the file.
  EXPECT_EQ(identities.size(), 4u);
  // An empty message leaves no summary key in the stored payload.
  EXPECT_EQ(payloads()[0], R"({"type":"compacted","trigger":"unknown"})");
  EXPECT_EQ(payloads()[2], R"({"type":"compacted","trigger":"unknown","summary":"neg"})");
  // On re-reading, every identity is already mapped, so all 5 lines are skipped.
  EXPECT_EQ(import(batch), (ImportSummary{.skipped = 5}));
}

// With reconcile_live, each response item is matched to an event already stored by id. The tool
// output is matched through "call_1#output" to the ToolResult. The live events' empty content does
// not prevent a match; the items are mapped to those events, and none is appended.
TEST_F(RolloutTest, ItemsRecordedLiveAreLinkedNotAppended) {
  const std::int64_t message = append(EventPayload::AssistantMessage{
      .message_id = "msg_1", .model = "m", .content = nlohmann::json::array()});
  const std::int64_t thinking = append(EventPayload::AssistantMessage{
      .message_id = "rs_1", .model = "m", .content = nlohmann::json::array()});
  const std::int64_t use = append(EventPayload::AssistantMessage{
      .message_id = "call_1", .model = "m", .content = nlohmann::json::array()});
  const std::int64_t result = append(EventPayload::ToolResult{.tool_use_id = "call_1", .output = "x"});
  const std::vector<std::string> batch{
      response_item(R"({"type":"reasoning","id":"rs_1","summary":["s"]})"),
      response_item(R"({"type":"function_call","call_id":"call_1","name":"exec_command","arguments":"{}"})"),
      response_item(R"({"type":"function_call_output","call_id":"call_1","output":"x"})"),
      assistant_message("msg_1", "hi"),
  };
  // Four items are linked and none is appended, so the log keeps its 4 live events.
  EXPECT_EQ(import(batch, /*reconcile_live=*/true), (ImportSummary{.reconciled = 4}));
    EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{
                        {"call_1", use}, {"call_1#output", result}, {"msg_1", message}, {"rs_1", thinking}}));
  EXPECT_EQ(payloads().size(), 4u);

  // Without reconciling, items not yet imported are appended.
  log_ = open_fresh();
  append(EventPayload::AssistantMessage{.message_id = "msg_1", .model = "m",
                                        .content = nlohmann::json::array()});
  // Without reconciling, the id alone does not link, so a second message msg_1 is stored.
  EXPECT_EQ(import({assistant_message("msg_1", "hi")}), (ImportSummary{.appended = 1}));
  EXPECT_EQ(payloads().size(), 2u);
}

// A batch with two turns and a rollback between them, in which the store
// fails once at a chosen insert; the same batch is then read again.
class RolloutFailureTest : public RolloutTest {
 protected:
  // Turn one runs a tool. Turn two is interrupted and then rolled back by one turn. Turn three
  // runs a command that arrives as an item_completed event.
  static std::vector<std::string> batch() {
    return {
        line("turn_context", R"({"model":"gpt-x"})"),
        event_msg(R"({"type":"user_message","message":"first"})"),
        response_item(R"({"type":"function_call","call_id":"call_1","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"})"),
        response_item(R"({"type":"function_call_output","call_id":"call_1","output":"a"})"),
        event_msg(R"({"type":"task_complete","turn_id":"t1"})"),
        event_msg(R"({"type":"user_message","message":"second"})"),
        event_msg(R"({"type":"turn_aborted","reason":"interrupted"})"),
        event_msg(R"({"type":"thread_rolled_back","num_turns":1})"),
        event_msg(R"({"type":"user_message","message":"third"})"),
        item_completed(R"({"type":"CommandExecution","id":"cmd_2","command":["pwd"],"aggregated_output":"/w"})", "t3"),
        event_msg(R"({"type":"task_complete","turn_id":"t3"})"),
    };
  }

  // Makes the store fail every insert into `table` that `condition` (SQL
  // over NEW) picks, until `disarm`.
  void arm(const std::string& table, const std::string& condition) {
    // The fault table's flag lets one trigger be switched off later without dropping it.
    // RAISE(ABORT) fails the insert with the text "injected fault". CREATE TABLE fails if fault
    // already exists, so arm once per log.
    exec(*log_, "CREATE TABLE fault (armed INTEGER); INSERT INTO fault VALUES (1);"
                "CREATE TRIGGER inject BEFORE INSERT ON " + table +
                    " WHEN (SELECT armed FROM fault) = 1 AND " + condition +
                    " BEGIN SELECT RAISE(ABORT, 'injected fault'); END;");
  }
  void disarm() { exec(*log_, "UPDATE fault SET armed = 0"); }

  // The stored events as "type" or "type:text" (user messages), in order.
  std::vector<std::string> story() {
    std::vector<std::string> out;
    const auto events = log_->events_from(1).value();
    for (const auto& event : events) {
      std::string entry(event.payload.tag());
      // User messages add their text, which is assumed to be a JSON string; get<std::string>()
      // throws on anything else.
      if (const auto* user = event.payload.get_if<EventPayload::UserMessage>()) {
        entry += ":" + user->content->get<std::string>();
      }
      if (const auto* rollback = event.payload.get_if<EventPayload::Rollback>()) {
        entry += ":" + std::to_string(rollback->to_seq);
      }
      out.push_back(entry);
    }
    return out;
  }
};

// 11 lines give 13 events: the turn_aborted line gives both "interrupted" and "turn_completed",
// and the item_completed gives an assistant_message and a tool_result. "rollback:5" points to seq
// 5, the first turn's end, so seqs 6 to 8 are the rolled-back turn.
const std::vector<std::string> kBatchStory{
    "session_init", "user_message:first", "assistant_message", "tool_result", "turn_completed",
    "user_message:second", "interrupted", "turn_completed", "rollback:5", "user_message:third",
    "assistant_message", "tool_result", "turn_completed"};

TEST_F(RolloutFailureTest, UninterruptedTheBatchTellsTheWholeStory) {
  const auto summary = import(batch());
  EXPECT_EQ(story(), kBatchStory);
  // 12 events are appended plus the rollback, which is counted on its own. A second read skips one
  // entry per line: 11.
  EXPECT_EQ(summary, (ImportSummary{.appended = 12, .rollbacks = 1}));
  EXPECT_EQ(import(batch()), (ImportSummary{.skipped = 11}));
  EXPECT_EQ(story(), kBatchStory);
}

TEST_F(RolloutFailureTest, AReReadAfterAFailureAddsNothingTwice) {
  struct Case {
    const char* name;
    std::string table;
    std::string condition;
  };
  // Each case makes one insert fail, either an event row or an identity row in jsonl_map, at a
  // different point of the batch.
  const Case cases[] = {
      {"the insert after the rollback fails", "events",
       "NEW.event_type = 'user_message' AND NEW.payload LIKE '%third%'"},
      {"the second tool result fails", "events",
       "NEW.event_type = 'tool_result' AND NEW.payload LIKE '%cmd_2%'"},
      {"the identity of the first tool use fails", "jsonl_map", "NEW.uuid = 'call_1'"},
      {"the identity of an interrupted turn fails", "jsonl_map", "NEW.uuid LIKE 'codex-turn-aborted@%'"},
      {"the identity of the second user message fails", "jsonl_map",
       "NEW.uuid LIKE 'codex-user-message@%'"},
      {"the last turn end fails", "jsonl_map", "NEW.uuid = 'codex-turn-completed:t3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = open_fresh();
    arm(c.table, c.condition);
    auto failed = try_import(batch());
    // ASSERT stops the whole test if a case's trigger never fired.
    ASSERT_FALSE(failed);
    // The error must carry the trigger's text, so the failure came from the injected fault and not
    // from somewhere else.
    EXPECT_NE(failed.error().full().find("injected fault"), std::string::npos) << failed.error().full();
    disarm();
    import(batch());
    // After one failed import and one full re-read, the log must equal the uninterrupted one:
    // nothing doubled and nothing lost.
    EXPECT_EQ(story(), kBatchStory);
  }
}

}  // namespace
}  // namespace session_log::import::testing
