// The `event_msg` lines of a rollout, imported into a real store: token
// usage carried to the turn's end, turn ends and interruptions, rollbacks,
// user message items and completed tool items.

#include <gtest/gtest.h>

#include <map>

#include "rollout_fixture.hpp"

namespace session_log::import::testing {
namespace {

// The last usage is spliced in as raw JSON text, so a caller passes an object such as kUsageA; the
// running total is always left empty.
std::string token_count(const std::string& last) {
  return event_msg(R"({"type":"token_count","info":{"total_token_usage":{},"last_token_usage":)" +
                   last + "}}");
}
// The integer duration_ms of 1500 comes back in the stored turn end as 1500.0, as kDoneA shows.
std::string task_complete(const std::string& turn) {
  return event_msg(R"({"type":"task_complete","turn_id":")" + turn + R"(","duration_ms":1500})");
}
// The interrupted reason goes into the line, and the import stores kInterrupted followed by a turn
// end for it.
std::string turn_aborted(const std::string& turn) {
  return event_msg(R"({"type":"turn_aborted","turn_id":")" + turn + R"(","reason":"interrupted","duration_ms":1500})");
}
// 10 input tokens with 4 cached are stored in kDoneA as 4 cache reads and 6 input tokens (10 - 4),
// with output 2 unchanged.
const std::string kUsageA = R"({"input_tokens":10,"cached_input_tokens":4,"output_tokens":2})";
// No cached tokens here, so the 30 input tokens pass unchanged into kDoneB.
const std::string kUsageB = R"({"input_tokens":30,"cached_input_tokens":0,"output_tokens":7})";
const std::string kDoneA =
    R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1500.0,"usage":{"cache_read_input_tokens":4,"input_tokens":6,"output_tokens":2}})";
// The stored turn end for kUsageB: cache_read_input_tokens 0, input_tokens 30 and output_tokens 7
// are carried over as they are.
const std::string kDoneB =
    R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1500.0,"usage":{"cache_read_input_tokens":0,"input_tokens":30,"output_tokens":7}})";
// A turn end with no usage key: what a task_complete stores when no token count is waiting for it.
const std::string kDoneBare =
    R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1500.0})";
const std::string kInterrupted = R"({"type":"interrupted"})";

// The rollout lines of one case, and the payload texts the fresh log must hold afterwards, in
// order.
struct UsageCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> stored;
};

// Third case, traced: 100 input with 120 cached gives 100 - 120, clamped to 0, and the fraction
// 1.5 stores as 0. A count of -5 input stores as 0 input with 2 cache reads. Fourth case: the
// second t1 appends nothing and drops kUsageB, so t2 ends bare. Last case: the repeated abort of
// t1 appends nothing but leaves kUsageB waiting, so t2's end carries it.
TEST_F(RolloutTest, TokenUsageWaitsForTheTurnEnd) {
  const UsageCase cases[] = {
      {"of two counts the last one reaches the turn end",
       {token_count(kUsageA), token_count(kUsageB), task_complete("t1")},
       {kDoneB}},
      {"a count whose info is null clears the usage",
       {token_count(kUsageA), event_msg(R"({"type":"token_count","info":null})"), task_complete("t1")},
       {kDoneBare}},
      {"cached tokens above the input clamp it at 0; a fraction or a negative count is 0",
       {token_count(R"({"input_tokens":100,"cached_input_tokens":120,"output_tokens":1.5})"),
        task_complete("t1"),
        token_count(R"({"input_tokens":-5,"cached_input_tokens":2,"output_tokens":3})"),
        task_complete("t2")},
       {R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1500.0,"usage":{"cache_read_input_tokens":120,"input_tokens":0,"output_tokens":0}})",
        R"({"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1500.0,"usage":{"cache_read_input_tokens":2,"input_tokens":0,"output_tokens":3}})"}},
      {"a task_complete read twice drops the usage waiting at the second",
       {token_count(kUsageA), task_complete("t1"), token_count(kUsageB), task_complete("t1"),
        task_complete("t2")},
       {kDoneA, kDoneBare}},
      {"a task_complete without turn id appends nothing and drops the usage",
       {token_count(kUsageA), event_msg(R"({"type":"task_complete","duration_ms":1})"),
        task_complete("t2")},
       {kDoneBare}},
      {"a turn_aborted read twice keeps it",
       {token_count(kUsageA), turn_aborted("t1"), token_count(kUsageB), turn_aborted("t1"),
        task_complete("t2")},
       {kInterrupted, kDoneA, kDoneB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so no mapping or waiting usage from an earlier case leaks into the
    // next.
    log_ = open_fresh();
    import(c.lines);
    EXPECT_EQ(payloads(), c.stored);
  }
}

// An abort appends two events, interrupted at seq 1 and a turn end at seq 2, and task_complete
// appends one at 3. So 3 are appended, and the key for t1 points at the turn end (2), not the
// interruption (1).
TEST_F(RolloutTest, TurnEndsAreRecordedOnceUnderTheirIdentity) {
  const auto first = import({turn_aborted("t1"), task_complete("t2")});
  EXPECT_EQ(first.appended, 3u);
  EXPECT_EQ(payloads(), (std::vector<std::string>{kInterrupted, kDoneBare, kDoneBare}));
    EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{{"codex-turn-completed:t1", 2},
                                                         {"codex-turn-completed:t2", 3}}));

  // Both turn ids are already mapped, so each line counts as skipped, nothing is appended and no
  // tip is reported.
  const auto again = import({turn_aborted("t1"), task_complete("t2")});
  EXPECT_EQ(again, (ImportSummary{.tip_uuid = std::nullopt, .skipped = 2}));
  EXPECT_EQ(payloads().size(), 3u);
}

// With reconcile_live set, an abort and a rollback line are each skipped, and the log keeps its
// single turn end.
TEST_F(RolloutTest, InterruptionsAndRollbacksAreLeftToTheLivePath) {
  append(EventPayload::TurnCompleted{.subtype = "success"});
  const auto summary = import({turn_aborted("t1"),
                               event_msg(R"({"type":"thread_rolled_back","num_turns":1})")},
                              /*reconcile_live=*/true);
  EXPECT_EQ(summary, (ImportSummary{.skipped = 2}));
  EXPECT_EQ(payloads().size(), 1u);
}

// Traced on three_turns: inits at 1 and 2, users at 3, 5 and 7, ends at 4, 6 and 8. One turn back
// drops the turn ending at 8, giving 6. Three or more turns back leave only the inits, giving 2.
// In the earlier-rollback case, the rollback at 5 removes the turn ending at 4, so the turns left
// end at 2 and 7. One back from 7 then gives 2.
TEST_F(RolloutTest, RollbackTargetsTheEndOfTheLastTurnThatStays) {
  const auto init = [] {
    return EventPayload::SessionInit{.claude_session_id = "S", .model = "m", .cwd = "/w"};
  };
  const auto done = [] { return EventPayload::TurnCompleted{.subtype = "success"}; };
  const auto user = [](const char* text) { return EventPayload::UserMessage{.content = text}; };
  struct Case {
    const char* name;
    std::vector<EventPayload> log;
    // Raw JSON text spliced into the line, which is how null, -1 and 1.0 reach the import as
    // non-integer or non-positive counts.
    std::string num_turns;
    std::optional<std::int64_t> to_seq;  // none: nothing appended
  };
  // The first log: init 1, init 2, then turns ending at 4, 6 and 8.
  const std::vector<EventPayload> three_turns{init(), init(), user("a"), done(), user("b"),
                                              done(), user("c"), done()};
  const Case cases[] = {
      {"one turn back ends at the second turn's end", three_turns, "1", 6},
      {"two turns back", three_turns, "2", 4},
      {"all turns back: the last of the leading inits", three_turns, "3", 2},
      {"more turns than there are", three_turns, "7", 2},
      {"no leading init: 0", {user("a"), done()}, "1", 0},
      {"an empty log: 0", {}, "1", 0},
      {"turns removed by an earlier rollback do not count",
       {user("a"), done(), user("b"), done(), EventPayload::Rollback{.to_seq = 2}, user("c"), done()},
       "1", 2},
      {"zero turns: nothing", three_turns, "0", std::nullopt},
      {"null turns: nothing", three_turns, "null", std::nullopt},
      {"negative turns: nothing", three_turns, "-1", std::nullopt},
      {"fractional turns: nothing", three_turns, "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = open_fresh();
    for (const auto& payload : c.log) append(payload);
    const auto summary =
        import({event_msg(R"({"type":"thread_rolled_back","num_turns":)" + c.num_turns + "}")});
    auto events = log_->events_from(1).value();
    // When no target is expected, the log must keep exactly its events and the rollback line
    // counts as skipped.
    if (!c.to_seq) {
      EXPECT_EQ(events.size(), c.log.size());
      EXPECT_EQ(summary.skipped, 1u);
      continue;
    }
    // A rollback adds one event but is counted under rollbacks, not appended.
    ASSERT_EQ(events.size(), c.log.size() + 1);
    EXPECT_EQ(summary.rollbacks, 1u);
    EXPECT_EQ(summary.appended, 0u);
    const auto* rollback = events.back().payload.get_if<EventPayload::Rollback>();
    ASSERT_NE(rollback, nullptr);
    EXPECT_EQ(rollback->to_seq, *c.to_seq);
    // A rollback taken from a rollout line carries no claude_anchor.
    EXPECT_FALSE(rollback->claude_anchor.has_value());
  }
}

// Each item has a text block and an image block; only the text reaches the stored message.
// client_id is spliced in as raw JSON, so callers pass a quoted string or a bare number, and an
// empty argument leaves the key out.
std::string user_item(const std::string& id, const std::string& text,
                      const std::string& client_id = "") {
  std::string item = R"({"type":"UserMessage","id":")" + id +
                     R"(","content":[{"type":"text","text":")" + text + R"("},{"type":"image","url":"x"}])";
  if (!client_id.empty()) item += R"(,"client_id":)" + client_id;
  return item + "}";
}

// u1 opens turn T at seq 1. u2 is in the same turn, so it is stored with mid_turn and adds no
// turn-opened key. u3 belongs to T2 and opens it at seq 3.
TEST_F(RolloutTest, TheFirstUserMessageOpensTheTurnAndLaterOnesAreMidTurn) {
  const auto summary =
      import({item_completed(user_item("u1", "first"), "T"), item_completed(user_item("u2", "steer"), "T"),
              item_completed(user_item("u3", "next"), "T2")});
  EXPECT_EQ(summary.appended, 3u);
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{R"({"type":"user_message","content":"first"})",
                                      R"({"type":"user_message","content":"steer","mid_turn":true})",
                                      R"({"type":"user_message","content":"next"})"}));
    EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{{"codex-turn-opened:T", 1},
                                                         {"codex-turn-opened:T2", 3},
                                                         {"codex-user:u1", 1},
                                                         {"codex-user:u2", 2},
                                                         {"codex-user:u3", 3}}));
  // codex-user:u2 is already mapped, so the repeated item is skipped and appends nothing.
  EXPECT_EQ(import({item_completed(user_item("u2", "steer"), "T")}).skipped, 1u);
  EXPECT_EQ(payloads().size(), 3u);
}

// Each of the nine lines counts as skipped and none is stored. Among them are an item whose only
// block is an image, a text item with no id, an empty user_message, and an event whose type is a
// number.
TEST_F(RolloutTest, UserMessageItemsWithoutTextOrIdAreSkipped) {
  const auto summary = import(
      {item_completed(R"({"type":"UserMessage","id":"u1","content":[{"type":"image","text":"x"}]})"),
       item_completed(R"({"type":"UserMessage","content":[{"type":"text","text":"x"}]})"),
       item_completed(R"({"type":"AgentMessage","id":"a"})"), item_completed(R"({"type":"Reasoning"})"),
       item_completed(R"({"type":"ContextCompaction","id":"c"})"), item_completed(R"({"id":"n"})"),
       event_msg(R"({"type":"user_message","message":""})"), event_msg(R"({"type":"agent_message"})"),
       event_msg(R"({"type":7})")});
  EXPECT_EQ(summary, (ImportSummary{.skipped = 9}));
  EXPECT_TRUE(payloads().empty());
}

// The whole string must be an optional sign followed by decimal digits; spaces, trailing letters,
// hex, a doubled sign or a bare sign give nothing. INT64_MAX is read, but one more overflows and
// gives nothing.
TEST(ClientSeq, ReadsOnlySignedDecimalText) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"+12", 12}, {"-3", -3}, {"12", 12}, {" 12", std::nullopt}, {"12a", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"0x1", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, seq] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_client_seq(text), seq);
  }
}

// When the client seq names a user message, the link goes to it: "+1" and "1" link to seq 1.
// Otherwise the item's text "other" is matched, which is seq 2. For example, "3" names the tool
// result, so the text decides. Either way both keys point at the linked seq, nothing is appended
// and one item counts as reconciled.
TEST_F(RolloutTest, LiveUserMessagesAreFoundByClientSeqElseByText) {
  struct Case {
    const char* name;
    std::string client_id;  // JSON, "" for none
    std::int64_t linked;
  };
  // seq 1 "hello", seq 2 "other", seq 3 a tool result; the item's text is "other".
  const Case cases[] = {
      {"a plus-signed seq of a user message", R"("+1")", 1},
      {"a plain seq", R"("1")", 1},
      {"a minus-signed seq names no event: the text", R"("-3")", 2},
      {"a leading space: the text", R"(" 1")", 2},
      {"trailing letters: the text", R"("1a")", 2},
      {"empty: the text", R"("")", 2},
      {"a seq of another kind of event: the text", R"("3")", 2},
      {"a number, not text: the text", "1", 2},
      {"no client id: the text", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = open_fresh();
    append(EventPayload::UserMessage{.content = "hello"});
    append(EventPayload::UserMessage{.content = "other"});
    append(EventPayload::ToolResult{.tool_use_id = "x", .output = "o"});
    const auto summary =
        import({item_completed(user_item("u1", "other", c.client_id), "T")}, /*reconcile_live=*/true);
    EXPECT_EQ(summary, (ImportSummary{.reconciled = 1}));
        EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{{"codex-turn-opened:T", c.linked},
                                                           {"codex-user:u1", c.linked}}));
    EXPECT_EQ(payloads().size(), 3u);
  }
}

// "new" matches no stored text, so it is appended. The user_message "hello" matches seq 1 and is
// reconciled. "fresh" is appended: 2 appended, 1 reconciled.
TEST_F(RolloutTest, AnUnmatchedLiveUserMessageIsAppended) {
  append(EventPayload::UserMessage{.content = "hello"});
  const auto summary = import({item_completed(user_item("u1", "new"), "T"),
                               event_msg(R"({"type":"user_message","message":"hello"})"),
                               event_msg(R"({"type":"user_message","message":"fresh"})")},
                              /*reconcile_live=*/true);
  EXPECT_EQ(summary, (ImportSummary{.appended = 2, .reconciled = 1}));
  EXPECT_EQ(payloads(), (std::vector<std::string>{R"({"type":"user_message","content":"hello"})",
                                                  R"({"type":"user_message","content":"new"})",
                                                  R"({"type":"user_message","content":"fresh"})"}));
}

// The tool-use and tool-result payloads that one completed item gives.
struct ToolCase {
  const char* name;
  std::string item;
  std::string tool_use;  // the assistant_message's one block
  std::string result;    // the tool_result payload
};

// Escaped JSON text, placed inside a content item's text string below, where a present call turns
// it into a media event.
const std::string kMedia =
    R"({\"fernhollow\":\"media\",\"blob\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png\",\"mime\":\"image/png\",\"size_bytes\":12})";

TEST_F(RolloutTest, ToolItemsBecomeAToolUseAndItsResult) {
  const ToolCase cases[] = {
      {"a command without parsed command: the command's texts joined; stdout then stderr; a float exit code is no error",
       R"({"type":"CommandExecution","id":"c1","parsed_cmd":[],"command":["ls",3,"-la"],"status":"completed","exit_code":1.0,"stdout":"a","stderr":"b","duration":{"secs":2,"nanos":500000000},"cwd":"file:///home/u/w%20x"})",
       R"({"id":"c1","input":{"command":"ls -la"},"name":"Bash","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"c1","name":"","output":"ab","is_error":false,"result":{"cwd":"/home/u/w x","durationMs":2500}})"},
      {"the parsed command wins; exit code -1 is an error; a plain cwd stays; secs alone give no duration",
       R"({"type":"CommandExecution","id":"c2","parsed_cmd":[{"cmd":"git status","type":"unknown"}],"command":["bash","-lc","git status"],"status":"completed","exit_code":-1,"aggregated_output":"out","stdout":"no","duration":{"secs":2},"cwd":"/plain"})",
       R"({"id":"c2","input":{"command":"git status"},"name":"Bash","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"c2","name":"","output":"out","is_error":true,"result":{"cwd":"/plain","exitCode":-1}})"},
      {"status failed is an error even with exit code 0; a parsed command without text falls back",
       R"({"type":"CommandExecution","id":"c3","parsed_cmd":[{"cmd":5}],"command":["true"],"status":"failed","exit_code":0,"cwd":"file://localhost/srv"})",
       R"({"id":"c3","input":{"command":"true"},"name":"Bash","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"c3","name":"","output":"","is_error":true,"result":{"cwd":"/srv","exitCode":0}})"},
      {"status declined is an error; a file URL of another host stays as text; no command at all",
       R"({"type":"CommandExecution","id":"c4","status":"declined","cwd":"file://server/share"})",
       R"({"id":"c4","input":{"command":""},"name":"Bash","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"c4","name":"","output":"","is_error":true,"result":{"cwd":"file://server/share"}})"},
      {"a dynamic tool call: its tool, its arguments and its content texts",
       R"({"type":"DynamicToolCall","id":"d1","tool":"lookup","arguments":{"q":[1,2]},"content_items":[{"type":"inputText","text":"a"},{"x":1},{"text":"b"}],"status":"completed","exit_code":3})",
       R"({"id":"d1","input":{"q":[1,2]},"name":"lookup","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"d1","name":"","output":"a\nb","is_error":true})"},
      {"a dynamic tool call without tool or arguments",
       R"({"type":"DynamicToolCall","id":"d2","content_items":"none"})",
       R"({"id":"d2","input":null,"name":"","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"d2","name":"","output":"","is_error":false})"},
      {"another kind: named after its kind, lower-cased first; the rest of the item as input and as pretty output",
       R"({"type":"McpToolCall","id":"m1","server":"s","tool":"t","status":"completed","arguments":{"b":1,"a":[]}})",
       R"({"id":"m1","input":{"arguments":{"a":[],"b":1},"server":"s","status":"completed","tool":"t"},"name":"mcpToolCall","type":"tool_use"})",
       R"({"type":"tool_result","tool_use_id":"m1","name":"","output":"{\n  \"arguments\": {\n    \"a\": [],\n    \"b\": 1\n  },\n  \"server\": \"s\",\n  \"status\": \"completed\",\n  \"tool\": \"t\"\n}","is_error":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = open_fresh();
    // The session init at seq 1 supplies the model gpt-x for the assistant message, so the item's
    // two events land at seqs 2 and 3.
    append(EventPayload::SessionInit{.claude_session_id = "S", .model = "gpt-x", .cwd = "/w"});
    const auto summary = import({item_completed(c.item)});
    EXPECT_EQ(summary, (ImportSummary{.appended = 2}));
    const auto stored = payloads();
    ASSERT_EQ(stored.size(), 3u);
    // The item's id keys both mappings: the id itself to the tool use at 2, and id#output to the
    // result at 3.
    const auto id = nlohmann::json::parse(c.item)["id"].get<std::string>();
    EXPECT_EQ(stored[1], R"({"type":"assistant_message","message_id":")" + id +
                             R"(","model":"gpt-x","content":[)" + c.tool_use + "]}");
    EXPECT_EQ(stored[2], c.result);
        EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{{id, 2}, {id + "#output", 3}}));

    // Importing the same item again finds its id mapped and only counts it skipped.
    EXPECT_EQ(import({item_completed(c.item)}), (ImportSummary{.skipped = 1}));
    EXPECT_EQ(payloads().size(), 3u);
  }
}

// The items with no id or an empty id are the two skipped. p1 stores its tool use at 0, its result
// at 1 and then the media at 2. p2 failed and adds no media, so its tool use and result sit at 3
// and 4: 5 appended.
TEST_F(RolloutTest, AToolItemWithoutIdIsSkippedAndAPresentedFileFollowsItsResult) {
  const auto summary = import(
      {item_completed(R"({"type":"CommandExecution","command":["ls"]})"),
       item_completed(R"({"type":"CommandExecution","id":"","command":["ls"]})"),
       item_completed(R"({"type":"DynamicToolCall","id":"p1","tool":"present","content_items":[{"text":")" +
                      kMedia + R"("}]})"),
       item_completed(R"({"type":"DynamicToolCall","id":"p2","tool":"present","status":"failed","content_items":[{"text":")" +
                      kMedia + R"("}]})")});
  EXPECT_EQ(summary, (ImportSummary{.appended = 5, .skipped = 2}));
  const auto stored = payloads();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[2],
            R"({"type":"media","tool_use_id":"p1","blob":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png","mime":"image/png","size_bytes":12})");
  EXPECT_EQ(nlohmann::json::parse(stored[4])["type"], "tool_result");
}

// Existing events whose message_id and tool_use_id match the item's id are linked rather than
// appended: 2 reconciled, mapped to their own seqs. A second import finds the id mapped and skips
// it.
TEST_F(RolloutTest, LiveToolUsesAndResultsAreLinked) {
  const std::int64_t use = append(EventPayload::AssistantMessage{
      .message_id = "c1", .model = "m", .content = nlohmann::json::array()});
  const std::int64_t result = append(EventPayload::ToolResult{.tool_use_id = "c1", .output = "x"});
  const std::string item = R"({"type":"CommandExecution","id":"c1","command":["ls"]})";
  EXPECT_EQ(import({item_completed(item)}, /*reconcile_live=*/true), (ImportSummary{.reconciled = 2}));
    EXPECT_EQ(mapped(), (std::map<std::string, std::int64_t>{{"c1", use}, {"c1#output", result}}));
  EXPECT_EQ(import({item_completed(item)}, /*reconcile_live=*/true), (ImportSummary{.skipped = 1}));
  EXPECT_EQ(payloads().size(), 2u);
}

}  // namespace
}  // namespace session_log::import::testing
