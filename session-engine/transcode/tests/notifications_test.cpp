// Codex notification and server-request sequences, as codex writes them, and
// the events they become in the log's text form.

#include <gtest/gtest.h>

#include "feed.hpp"
#include "session-engine/transcode/items.hpp"
#include "session-engine/transcode/server_requests.hpp"

namespace session_engine::transcode {
namespace {

using testing::feed;

// Streamed pieces that recur below (session "S", model "m").
std::string message_start(const std::string& id, const std::string& model = "m") {
  // Expected texts list keys alphabetically, because nlohmann::json's default object keeps its
  // keys sorted. message_start carries the model in force: the session's "m" unless a reroute
  // changed it.
  return R"({"event":{"message":{"id":")" + id + R"(","model":")" + model +
         R"(","role":"assistant"},"type":"message_start"},"session_id":"S","type":"stream_event"})";
}
// The empty thinking block opened at index 0 when an item's first reasoning delta arrives.
const std::string kThinkingStart =
    R"({"event":{"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"},"session_id":"S","type":"stream_event"})";
// The empty text block opened by an agent message's start, at the index its deltas target.
const std::string kTextStart =
    R"({"event":{"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"},"session_id":"S","type":"stream_event"})";
// The text is spliced into the JSON unescaped, so a newline delta is written as the two characters
// \n ("\\n" in C++).
std::string thinking(const std::string& text) {
  return R"({"event":{"delta":{"thinking":")" + text +
         R"(","type":"thinking_delta"},"index":0,"type":"content_block_delta"},"session_id":"S","type":"stream_event"})";
}
// is_error is false only for "success". Cost and usage are spliced in as raw JSON ("null" when
// absent), and a turn without durationMs shows "0.0".
std::string result(const std::string& subtype, const std::string& cost, const std::string& usage,
                   const std::string& duration = "0.0") {
  return R"({"duration_ms":)" + duration + R"(,"is_error":)" +
         (subtype == "success" ? "false" : "true") +
         R"(,"num_turns":1,"session_id":"S","subtype":")" + subtype + R"(","total_cost_usd":)" +
         cost + R"(,"type":"result","usage":)" + usage + "}";
}
// tasks is a comma-joined list of task objects; "" gives the empty list that follows a task's end
// or stop.
std::string background(const std::string& tasks) {
  return R"({"session_id":"S","subtype":"background_tasks_changed","tasks":[)" + tasks +
         R"(],"type":"system"})";
}
// The message id equals the tool use id; input is raw JSON.
std::string tool_use(const std::string& id, const std::string& name, const std::string& input,
                     const std::string& model = "m") {
  return R"({"message":{"content":[{"id":")" + id + R"(","input":)" + input + R"(,"name":")" +
         name + R"(","type":"tool_use"}],"id":")" + id + R"(","model":")" + model +
         R"(","role":"assistant"},"session_id":"S","type":"assistant"})";
}
// The usage expected whenever kUsageAfter's `last` snapshot is in effect: 150 cached, 20 output
// and 0 input.
const std::string kUsage = R"({"cache_read_input_tokens":150,"input_tokens":0,"output_tokens":20})";

// One input line per step, each with the events it must give.
struct Step {
  // A line with an "id" is fed as a server request, any other line as a notification.
  std::string line;
  // Every event text the line must give, in order; empty when it must give none.
  std::vector<std::string> events;
};

// The steps share one transcoder, so open tool uses, background tasks, token usage and pending
// questions carry from step to step.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// A fresh transcoder per scenario keeps state from leaking between scenarios of one test.
void run(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  CodexTranscoder transcoder("S", "m");
  // Prices per million tokens for input, cache read, cache write and output. "m" has no
  // cache-write price, so its input price applies, as TurnCost's figures show.
  transcoder.with_prices({{"m", {3, 0.3, std::nullopt, 15}}, {"m-big", {10, 1, 12.5, 50}}});
  for (const Step& step : scenario.steps) {
    // On failure, the traces name both the scenario and the line whose events differed.
    SCOPED_TRACE(step.line);
    // The whole ordered list must match. feed also fails the test if any event does not decode
    // into a fully typed claude event.
    EXPECT_EQ(feed(transcoder, step.line), step.events);
  }
}

TEST(CodexNotifications, ReasoningSummaryAndRawTextInEitherOrder) {
  // Completion gives one thinking message, built from the summary parts joined with "\n". When the
  // summary is empty it uses the content's parts instead: an object's text and a plain string each
  // count, and 3 is skipped. A summary of one empty string gives nothing and does not fall back.
  // After completion, a new delta for the same id opens a new message.
  const Scenario scenarios[] = {
      {"summary first: raw text dropped, parts separated",
       {{R"({"method":"item/started","params":{"item":{"type":"reasoning","id":"r1"}}})", {}},
        {R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"Plan"}})",
         {message_start("r1"), kThinkingStart, thinking("Plan")}},
        {R"({"method":"item/reasoning/textDelta","params":{"itemId":"r1","delta":"raw"}})", {}},
        {R"({"method":"item/reasoning/summaryPartAdded","params":{"itemId":"r1","summaryIndex":0}})",
         {}},
        {R"({"method":"item/reasoning/summaryPartAdded","params":{"itemId":"r1","summaryIndex":1}})",
         {thinking("\\n")}},
        {R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1","delta":"More"}})",
         {thinking("More")}},
        {R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r1","summary":["Plan","More"],"content":["raw"]}}})",
         {R"({"message":{"content":[{"thinking":"Plan\nMore","type":"thinking"}],"id":"r1","model":"m","role":"assistant"},"session_id":"S","type":"assistant"})"}}}},
      {"raw text first: it stays, later raw text is dropped once a summary came",
       {{R"({"method":"item/reasoning/textDelta","params":{"itemId":"r2","delta":"raw"}})",
         {message_start("r2"), kThinkingStart, thinking("raw")}},
        {R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r2","delta":"Sum"}})",
         {thinking("Sum")}},
        {R"({"method":"item/reasoning/textDelta","params":{"itemId":"r2","delta":"more"}})", {}},
        // An empty summary falls back to the content's text parts.
        {R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r2","summary":[],"content":[{"text":"a"},"b",3]}}})",
         {R"({"message":{"content":[{"thinking":"a\nb","type":"thinking"}],"id":"r2","model":"m","role":"assistant"},"session_id":"S","type":"assistant"})"}},
        // Completed: a new delta opens a new message.
        {R"({"method":"item/reasoning/textDelta","params":{"itemId":"r2","delta":"x"}})",
         {message_start("r2"), kThinkingStart, thinking("x")}}}},
      {"a summary of one empty string gives nothing and does not fall back",
       {{R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r3","summary":[""],"content":["c"]}}})",
         {}}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

TEST(CodexNotifications, MessagesNoticesAndCompaction) {
  // Completed text is kept as it is, leading spaces included, but a text of only whitespace gives
  // no event. A configWarning without a summary gives nothing, as does an unhandled method like
  // thread/started. Compaction shows a compacting status at its item's start, and a
  // compact_boundary at both its completion and thread/compacted.
  const Scenario scenarios[] = {
      {"agent message streamed then completed whole, leading spaces kept",
       {{R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"m1","text":""}}})",
         {message_start("m1"), kTextStart}},
        {R"({"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hi"}})",
         {R"({"event":{"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"},"session_id":"S","type":"stream_event"})"}},
        {R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"  Hi"}}})",
         {R"({"message":{"content":[{"text":"  Hi","type":"text"}],"id":"m1","model":"m","role":"assistant"},"session_id":"S","type":"assistant"})"}},
        {R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m2","text":" \n "}}})",
         {}}}},
      {"warnings and notices",
       {{R"({"method":"deprecationNotice","params":{"summary":"s","details":"d"}})",
         {R"({"detail":"d","kind":null,"message":"s","session_id":"S","severity":"warning","subtype":"agent_notice","type":"system"})"}},
        {R"({"method":"configWarning","params":{"details":"d"}})", {}},
        {R"({"method":"warning","params":{"message":"w"}})",
         {R"({"detail":null,"kind":null,"message":"w","session_id":"S","severity":"warning","subtype":"agent_notice","type":"system"})"}},
        {R"({"method":"thread/started","params":{"thread":{"id":"t"}}})", {}}}},
      {"compaction in its three forms",
       {{R"({"method":"item/started","params":{"item":{"type":"contextCompaction","id":"k1"}}})",
         {R"({"session_id":"S","status":"compacting","subtype":"status","type":"system"})"}},
        {R"({"method":"item/completed","params":{"item":{"type":"contextCompaction","id":"k1"}}})",
         {R"({"compact_metadata":{"trigger":"unknown"},"session_id":"S","subtype":"compact_boundary","type":"system"})"}},
        {R"({"method":"thread/compacted","params":{"threadId":"t"}})",
         {R"({"compact_metadata":{"trigger":"unknown"},"session_id":"S","subtype":"compact_boundary","type":"system"})"}}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

TEST(CodexNotifications, FailedTurns) {
  // A retried error's kind is the single key of codexErrorInfo; a final error also takes a
  // plain-string codexErrorInfo as kind and additionalDetails as detail. A failed turn repeating
  // the reported message gives only its result, with durationMs 1200 shown as 1200.0. An
  // unreported failure first gives its agent error with HTTP status 500. A status of 70000, above
  // 65535, becomes null.
  const Scenario scenarios[] = {
      {"an error reported during the turn is not repeated at its end; a retried one is a notice",
       {{R"({"method":"error","params":{"error":{"message":"stream dropped","codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":502}}},"willRetry":true}})",
         {R"({"detail":null,"kind":"responseStreamDisconnected","message":"stream dropped","session_id":"S","severity":"error","subtype":"agent_notice","type":"system"})"}},
        {R"({"method":"error","params":{"error":{"message":"quota exceeded","additionalDetails":"later","codexErrorInfo":"usageLimitExceeded"},"willRetry":false}})",
         {R"({"detail":"later","http_status":null,"kind":"usageLimitExceeded","message":"quota exceeded","session_id":"S","subtype":"agent_error","type":"system"})"}},
        {R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"failed","error":{"message":"quota exceeded"},"durationMs":1200}}})",
         {result("error_during_execution", "null", "null", "1200.0")}}}},
      {"a failure not reported yet is reported once, with its status",
       {{R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom","codexErrorInfo":{"internalServerError":{"httpStatusCode":500}}}}}})",
         {R"({"detail":null,"http_status":500,"kind":"internalServerError","message":"boom","session_id":"S","subtype":"agent_error","type":"system"})",
          result("error_during_execution", "null", "null")}},
        // The turn's end forgot the error: the same failure next turn is new.
        {R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom"}}}})",
         {R"({"detail":null,"http_status":null,"kind":null,"message":"boom","session_id":"S","subtype":"agent_error","type":"system"})",
          result("error_during_execution", "null", "null")}}}},
      {"a status past 65535 is no status; an error without message is nothing",
       {{R"({"method":"error","params":{"error":{"message":"x","codexErrorInfo":{"other":{"httpStatusCode":70000}}}}})",
         {R"({"detail":null,"http_status":null,"kind":"other","message":"x","session_id":"S","subtype":"agent_error","type":"system"})"}},
        {R"({"method":"error","params":{"error":{"message":""}}})", {}},
        // Differs from the "x" reported, but a failure without message adds nothing.
        {R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})",
         {result("error_during_execution", "null", "null")}}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

// After a completed turn, the running c2 becomes a background task and the open MCP call t9 is
// dropped without a result. When c2 later ends, the emptied list comes first, then its result:
// is_error from exit code 1, without exitCode, durationMs or cwd. A command ending inside its turn
// carries those as tool_use_result, nulls left out. A declined fileChange is an error whose
// content is the item, minus type and id, pretty-printed.
TEST(CodexNotifications, InterruptedAndBackgroundCommands) {
  // The fixed start of an interrupted tool_result; each use appends the tool use id and the
  // block's remaining members.
  const std::string interrupted_result =
      R"({"content":"[Request interrupted by user for tool use]","is_error":true,"tool_use_id":")";
  // At an interrupted turn's end, a1 and c1 get interrupted results in id order (a1 first, though
  // c1 started first), followed by the interrupt marker. The still-running c1 becomes a local_bash
  // task described by its first action's command, and its later completion only empties the list.
  // A cancelled turn with nothing open gives the marker alone, and both report success. A dynamic
  // tool call uses its tool and arguments, and only inputText text.
  const Scenario scenarios[] = {
      {"interrupted turn: open tool uses answered in id order, the running command goes to the "
       "background, and its later end gives no second result",
       {{R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"/bin/bash -lc 'sleep 100'","commandActions":[{"type":"unknown","command":"sleep 100"}],"status":"inProgress"}}})",
         {tool_use("c1", "Bash", R"({"command":"sleep 100"})")}},
        {R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"a1","changes":[{"path":"x.txt","kind":{"type":"add"}}],"status":"inProgress"}}})",
         {tool_use(
             "a1", "fileChange",
             R"({"changes":[{"kind":{"type":"add"},"path":"x.txt"}],"status":"inProgress"})")}},
        {R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted"}}})",
         {R"({"message":{"content":[)" + interrupted_result + R"(a1","type":"tool_result"},)" +
              interrupted_result +
              R"(c1","type":"tool_result"},{"text":"[Request interrupted by user]","type":"text"}],"role":"user"},"session_id":"S","type":"user"})",
          background(R"({"description":"sleep 100","task_id":"c1","task_type":"local_bash"})"),
          result("success", "null", "null")}},
        {R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"sleep 100","status":"completed","exitCode":0,"aggregatedOutput":"done"}}})",
         {background("")}}}},
      {"cancelled turn without open tool uses: the marker alone",
       {{R"({"method":"turn/completed","params":{"turn":{"status":"cancelled"}}})",
         {R"({"message":{"content":[{"text":"[Request interrupted by user]","type":"text"}],"role":"user"},"session_id":"S","type":"user"})",
          result("success", "null", "null")}}}},
      {"completed turn: the running command's result comes when it ends; other open tool uses "
       "are dropped silently",
       {{R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c2","command":"npm run dev"}}})",
         {tool_use("c2", "Bash", R"({"command":"npm run dev"})")}},
        {R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","id":"t9","tool":"x"}}})",
         {tool_use("t9", "mcpToolCall", R"({"tool":"x"})")}},
        {R"({"method":"turn/completed","params":{"turn":{"status":"completed","durationMs":5}}})",
         {background(R"({"description":"npm run dev","task_id":"c2","task_type":"local_bash"})"),
          result("success", "null", "null", "5.0")}},
        {R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c2","exitCode":1,"aggregatedOutput":"err","durationMs":50,"cwd":"/w"}}})",
         {background(""),
          R"({"message":{"content":[{"content":"err","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"},"session_id":"S","type":"user"})"}}}},
      {"a command completing in its turn carries its result fields; unseen start announced first",
       {{R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c3","command":"ls","exitCode":0,"durationMs":null,"aggregatedOutput":"a\n"}}})",
         {tool_use("c3", "Bash", R"({"command":"ls"})"),
          R"({"message":{"content":[{"content":"a\n","is_error":false,"tool_use_id":"c3","type":"tool_result"}],"role":"user"},"session_id":"S","tool_use_result":{"exitCode":0},"type":"user"})"}},
        // Nothing was left open: an interruption now answers no tool use.
        {R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})",
         {R"({"message":{"content":[{"text":"[Request interrupted by user]","type":"text"}],"role":"user"},"session_id":"S","type":"user"})",
          result("success", "null", "null")}}}},
      {"generic and dynamic tool results",
       {{R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f1","status":"declined","changes":[],"meta":{}}}})",
         {tool_use("f1", "fileChange", R"({"changes":[],"meta":{},"status":"declined"})"),
          R"({"message":{"content":[{"content":"{\n  \"changes\": [],\n  \"meta\": {},\n  \"status\": \"declined\"\n}","is_error":true,"tool_use_id":"f1","type":"tool_result"}],"role":"user"},"session_id":"S","type":"user"})"}},
        {R"({"method":"item/completed","params":{"item":{"type":"dynamicToolCall","id":"d1","tool":"present_text","arguments":{"content":"x"},"contentItems":[{"type":"inputText","text":"x"},{"type":"inputImage"}],"status":"completed"}}})",
         {tool_use("d1", "present_text", R"({"content":"x"})"),
          R"({"message":{"content":[{"content":"x","is_error":false,"tool_use_id":"d1","type":"tool_result"}],"role":"user"},"session_id":"S","type":"user"})"}}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

// Cumulative totals before the turn: 1000 input, none cached, 100 output.
const std::string kUsageBefore =
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":1000,"cachedInputTokens":0,"outputTokens":100},"last":{"inputTokens":1000,"outputTokens":100}}}})";
// The totals minus kUsageBefore's give deltas of 2000 input, 1000 cached, 500 cache-written and
// 200 output; modelContextWindow does not change the expected result.
const std::string kUsageAfter =
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":3000,"cachedInputTokens":1000,"cacheWriteInputTokens":500,"outputTokens":300},"last":{"inputTokens":100,"cachedInputTokens":150,"outputTokens":20},"modelContextWindow":1000}}})";
const std::string kTurnStarted = R"({"method":"turn/started","params":{"turn":{"id":"t"}}})";
// A fractional durationMs of 12.5 shows as duration_ms 12.5.
const std::string kTurnDone =
    R"({"method":"turn/completed","params":{"turn":{"status":"completed","durationMs":12.5}}})";

// Rerouted to m-big (10, 1, 12.5, 50): 500×10 + 1000×1 + 500×12.5 + 200×50 = 22250 per million =
// 0.02225, and messages of that turn carry m-big. After the turn's end, messages carry "m" again;
// a turn with no new usage costs 0.0 while usage still shows kUsage. An unpriced model gives a
// null cost with usage filled.
TEST(CodexNotifications, TurnCost) {
  // Uncached input is 2000 − 1000 cached − 500 cache-written = 500. Priced at m's rates: 500×3 +
  // 1000×0.3 + 500×3 (the input price standing in for cache write) + 200×15 = 6300 per million =
  // 0.0063. From zero: 1500×3 + 1000×0.3 + 500×3 + 300×15 = 10800 → 0.0108. When input falls from
  // 5000 to 100, it counts zero, so only 10 output × 15 = 0.00015 remains. Without a `last`
  // snapshot, usage is all zeros.
  const Scenario scenarios[] = {
      {"deltas priced per million tokens; a missing cache-write price is the input price",
       {{kUsageBefore, {}},
        {kTurnStarted, {}},
        {kUsageAfter, {}},
        {kTurnDone, {result("success", "0.0063", kUsage, "12.5")}}}},
      {"no usage before the turn: counted from zero",
       {{kTurnStarted, {}},
        {kUsageAfter, {}},
        {kTurnDone, {result("success", "0.0108", kUsage, "12.5")}}}},
      {"a counter that went backwards counts zero",
       {{R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":5000,"outputTokens":10}}}})",
         {}},
        {kTurnStarted, {}},
        {R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":100,"outputTokens":20}}}})",
         {}},
        {kTurnDone,
         {result("success", "0.00015",
                 R"({"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})", "12.5")}}}},
      {"rerouted: priced as the rerouted model for this turn, the next turn is the session's again",
       {{kUsageBefore, {}},
        {kTurnStarted, {}},
        {R"({"method":"model/rerouted","params":{"threadId":"t","turnId":"u","fromModel":"m","toModel":"m-big","reason":"highRiskCyberActivity"}})",
         {R"({"api_refusal_category":"highRiskCyberActivity","fallback_model":"m-big","original_model":"m","scope":"turn","session_id":"S","subtype":"model_refusal_fallback","type":"system"})"}},
        {R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"a1"}}})",
         {message_start("a1", "m-big"), kTextStart}},
        {kUsageAfter, {}},
        {kTurnDone, {result("success", "0.02225", kUsage, "12.5")}},
        {R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"a2"}}})",
         {message_start("a2"), kTextStart}},
        {kTurnStarted, {}},
        {kTurnDone, {result("success", "0.0", kUsage, "12.5")}}}},
      {"no price for the model in force: cost null, usage filled",
       {{R"({"method":"model/rerouted","params":{"fromModel":"m","toModel":"unpriced"}})",
         {R"({"api_refusal_category":null,"fallback_model":"unpriced","original_model":"m","scope":"turn","session_id":"S","subtype":"model_refusal_fallback","type":"system"})"}},
        {kUsageAfter, {}},
        {kTurnDone, {result("success", "null", kUsage, "12.5")}}}},
  };
  for (const auto& scenario : scenarios) run(scenario);
}

// A question request without questions gives nothing, and so does item/tool/call. An approval
// lacking itemId still gives its control request, with tool_use_id null and no tool_use event
// before it.
TEST(CodexServerRequests, ApprovalsAndQuestions) {
  // An approval for an announced command gives only the control request: input and display name
  // come from the first action's command, not the wrapped one, and the description from reason. An
  // unseen file-change item is announced first, with grant_root null. Question 12 is pending as
  // "12": the string "true" in isSecret gives false, a missing id is left out, and
  // serverRequest/resolved cancels it under "12".
  const Scenario
      scenarios
          [] =
              {
                  {"command approval of an announced command: the approval alone, first action's "
                   "command",
                   {{R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"rm -rf build"}}})",
                     {tool_use("c1", "Bash", R"({"command":"rm -rf build"})")}},
                    {R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"itemId":"c1","reason":"needs write","commandActions":[{"command":"rm -rf build"}],"command":"/bin/bash -lc 'rm -rf build'"}})",
                     {R"({"request":{"description":"needs write","display_name":"rm -rf build","input":{"command":"rm -rf build"},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"c1"},"request_id":"0","type":"control_request"})"}}}},
                  {"file change approval of an unseen item: announced first",
                   {{R"({"id":"x1","method":"item/fileChange/requestApproval","params":{"itemId":"f9"}})",
                     {tool_use("f9", "FileChange", R"({"grant_root":null})"),
                      R"({"request":{"description":null,"display_name":"Apply file changes","input":{"grant_root":null},"subtype":"can_use_tool","tool_name":"FileChange","tool_use_id":"f9"},"request_id":"x1","type":"control_request"})"}}}},
                  {"question with a numeric id: pending under its text id, resolved by codex",
                   {{R"({"id":12,"method":"item/tool/requestUserInput","params":{"itemId":"q1","questions":[{"id":"color","question":"Which?","header":"Colour","options":[{"label":"red"}],"isSecret":"true","isOther":true},{"question":"Why?"}]}})",
                     {tool_use(
                          "q1", "AskUserQuestion",
                          R"({"questions":[{"header":"Colour","id":"color","isOther":true,"isSecret":false,"multiSelect":false,"options":[{"label":"red"}],"question":"Which?"},{"header":null,"isOther":false,"isSecret":false,"multiSelect":false,"options":null,"question":"Why?"}]})"),
                      R"({"request":{"display_name":"Answer a question","input":{"questions":[{"header":"Colour","id":"color","isOther":true,"isSecret":false,"multiSelect":false,"options":[{"label":"red"}],"question":"Which?"},{"header":null,"isOther":false,"isSecret":false,"multiSelect":false,"options":null,"question":"Why?"}]},"requires_user_interaction":true,"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":"q1"},"request_id":"12","type":"control_request"})"}},
                    {R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":12}})",
                     {R"({"request_id":"12","type":"control_cancel_request"})"}}}},
                  {"no questions, no item, other methods",
                   {{R"({"id":1,"method":"item/tool/requestUserInput","params":{"itemId":"q2"}})",
                     {}},
                    {R"({"id":2,"method":"item/tool/call","params":{"tool":"present_text"}})", {}},
                    {R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}})",
                     {R"({"request":{"description":null,"display_name":"ls","input":{"command":"ls"},"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":null},"request_id":"3","type":"control_request"})"}}}},
              };
  for (const auto& scenario : scenarios) run(scenario);
}

TEST(CodexServerRequests, QuestionAnswersGoBackUnflattenedUnderTheTextId) {
  CodexTranscoder transcoder("S", "m");
  // Questions [] is still an array, so both requests become pending questions, "12" and "13".
  feed(transcoder,
       R"({"id":12,"method":"item/tool/requestUserInput","params":{"itemId":"q","questions":[]}})");
  feed(transcoder,
       R"({"id":13,"method":"item/tool/requestUserInput","params":{"itemId":"r","questions":[]}})");
  const json updated = json::parse(R"({"answers":{"color":{"answers":["red","blue"]}}})");
  // Allowed: the answers object goes back exactly as given, each list kept whole rather than
  // flattened.
  auto allowed = user_input_answers(transcoder, "12", true, updated);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(support::json::to_text(*allowed),
            R"({"answers":{"color":{"answers":["red","blue"]}}})");
  // The first answer erased "12" from the pending questions, so a second one gives nothing.
  EXPECT_FALSE(user_input_answers(transcoder, "12", true, updated)) << "answered twice";
  // Denied: the answers are {} even though updated input was given.
  auto denied = user_input_answers(transcoder, "13", false, updated);
  ASSERT_TRUE(denied);
  EXPECT_EQ(support::json::to_text(*denied), R"({"answers":{}})");
  // A command approval is no question: the harness answers with a decision.
  EXPECT_FALSE(user_input_answers(transcoder, "0", true, std::nullopt));
}

TEST(CodexNotifications, StoppedBackgroundCommandEndsSilently) {
  CodexTranscoder transcoder("S", "m");
  feed(
      transcoder,
      R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c","command":"serve"}}})");
  // The command still running at its turn's end becomes background task c.
  feed(transcoder, R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})");
  auto stopped = stop_background_task(transcoder, "c");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(support::json::to_text(*stopped), background(""));
  // c is no longer a background task, so stopping it again gives nothing.
  EXPECT_FALSE(stop_background_task(transcoder, "c"));
  // Its eventual completion, with exit code 143, gives neither a background event nor a result.
  EXPECT_EQ(
      feed(
          transcoder,
          R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c","exitCode":143}}})"),
      std::vector<std::string>{});
}

}  // namespace
}  // namespace session_engine::transcode
