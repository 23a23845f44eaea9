// The live tracker, as tables of event sequences (the lines claude writes)
// and what they give: the payloads returned, with their streams, and the live
// state a client would be shown afterwards.

#include "session-log/import/tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "session-log/event_writer.hpp"
#include "support/json/record_encode.hpp"

namespace session_log::import {
namespace {

// A decoded event; fails the test when the line falls to a catch-all, so a
// fixture typo cannot quietly turn a case into "nothing happens".
claude::Event event_of(const std::string& line) {
  // nlohmann::json::parse throws on a malformed line, so a broken fixture ends the case with an
  // exception rather than decoding into the catch-all.
  claude::Event event = claude::decode_event(nlohmann::json::parse(line));
  // EXPECT rather than ASSERT, so the event is still returned and tracked and the rest of the
  // case's output is still compared and reported.
  EXPECT_FALSE(std::holds_alternative<support::json::Unknown>(event)) << line;
  // System events carry their own nested variant with its own catch-all, so a known top-level
  // "system" type with a misspelt subtype is caught here.
  if (const auto* system = std::get_if<claude::SystemEvent>(&event)) {
    EXPECT_FALSE(std::holds_alternative<support::json::Unknown>(*system)) << line;
  }
  // Stream events wrap an inner event variant; an unknown inner type such as a misspelt delta kind
  // would otherwise pass the top-level check.
  if (const auto* stream = std::get_if<claude::StreamEventEnvelope>(&event)) {
    EXPECT_FALSE(std::holds_alternative<support::json::Unknown>(stream->event)) << line;
  }
  return event;
}

// "<stream>|<payload JSON>", the stream "-" for the main conversation.
std::string shown(const PendingEvent& event) {
  // With no stream the prefix is "-", so a main-conversation payload reads "-|{...}" and one from
  // a sub-agent stream "c" reads "c|{...}", letting one string compare both the stream and the
  // payload.
  return event.stream.value_or("-") + "|" + payload_text(event.payload);
}

// Compared against each line before any parsing; "RESET" is not JSON, so no real fixture line can
// be mistaken for it.
constexpr const char* kReset = "RESET";

// Runs the lines through one tracker (kReset calls `reset`) and collects
// everything returned.
std::vector<std::string> run(Tracker& tracker, const std::vector<std::string>& lines) {
  // Collects every payload of the whole run in order, so a case's expected list is the
  // concatenation of each line's batch, and lines that give nothing leave no trace.
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Checked before event_of, because parsing "RESET" as JSON would throw.
    if (line == kReset) {
      tracker.reset();
      continue;
    }
    // track_event may return zero, one or several payloads for one line, for example a tool result
    // followed by its media and an interruption marker.
    for (const auto& event : tracker.track_event(event_of(line))) out.push_back(shown(event));
  }
  return out;
}

// Line makers, so that each row shows only what matters to it.
std::string init(const std::string& model) {
  // Only the model varies, so the session_id "S", cwd "/w" and tools list always match
  // kSessionInitX and the dedupe cases differ in the model alone.
  return R"({"type":"system","subtype":"init","session_id":"S","cwd":"/w","tools":["Bash","Read"],"model":")" +
         model + R"(","permissionMode":"default","claude_code_version":"2.1.346"})";
}
// The parent is spliced in as raw JSON: the default literal null means the main stream, and a
// sub-agent stream must be passed with its quotes, as R"("b")".
std::string stream(const std::string& event, const std::string& parent = "null") {
  return R"({"type":"stream_event","session_id":"S","parent_tool_use_id":)" + parent +
         R"(,"event":)" + event + "}";
}
// Opens a message with empty content and model "claude-x"; the snapshot cases expect this to set
// the stream's message_id and model and empty its blocks.
std::string message_start(const std::string& id, const std::string& parent = "null") {
  return stream(R"({"type":"message_start","message":{"id":")" + id +
                    R"(","model":"claude-x","role":"assistant","content":[]}})",
                parent);
}
// The index is wide so that indices far past the block bound, up to 4294967295, are written
// unchanged; the text is spliced raw and must not hold quotes or backslashes.
std::string text_delta(unsigned long long index, const std::string& text,
                       const std::string& parent = "null") {
  return stream(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                    R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})",
                parent);
}
// Always in the main stream; the block is raw JSON text, so cases can give malformed or unknown
// block types such as {"type":7}.
std::string block_start(unsigned index, const std::string& block) {
  return stream(R"({"type":"content_block_start","index":)" + std::to_string(index) +
                R"(,"content_block":)" + block + "}");
}
// The extra text lands after the message object at the top level of the line, for members such as
// is_api_error_message; stop_reason is always "end_turn", which shows up in every expected
// assistant_message.
std::string assistant(const std::string& uuid, const std::string& id, const std::string& content,
                      const std::string& extra = "", const std::string& parent = "null") {
  return R"({"type":"assistant","session_id":"S","parent_tool_use_id":)" + parent + R"(,"uuid":")" +
         uuid + R"(","message":{"id":")" + id + R"(","model":"claude-x","role":"assistant","content":)" +
         content + R"(,"stop_reason":"end_turn"})" + extra + "}";
}
// The extra text lands after the message object at the top level, for members such as
// tool_use_result or isReplay; content is raw JSON, either a string or a block array.
std::string user(const std::string& content, const std::string& parent = "null",
                 const std::string& extra = "") {
  return R"({"type":"user","session_id":"S","parent_tool_use_id":)" + parent +
         R"(,"message":{"role":"user","content":)" + content + "}" + extra + "}";
}
// A success with duration_ms 1200, which the expected turn_completed payloads show as 1200.0; the
// extra text must start with a comma to add usage or cost.
std::string result(const std::string& extra = "") {
  return R"({"type":"result","subtype":"success","is_error":false,"session_id":"S","duration_ms":1200,"num_turns":1)" +
         extra + "}";
}
// The body is appended right after the subtype's closing quote, so it must start with a comma; an
// empty body gives a line with only type and subtype.
std::string system(const std::string& subtype, const std::string& body) {
  return R"({"type":"system","subtype":")" + subtype + R"(")" + body + "}";
}

// Written with escaped quotes so that it can sit inside a JSON string as a tool's output; the
// cases expect such output to add a media payload unless the result is an error.
const std::string kMediaOutput =
    R"({\"fernhollow\":\"media\",\"blob\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png\",\"mime\":\"image/png\",\"size_bytes\":12})";
// The shown form of init("claude-x"), used wherever a case expects that init to be recorded.
const std::string kSessionInitX =
    R"(-|{"type":"session_init","claude_session_id":"S","model":"claude-x","cwd":"/w","tools":["Bash","Read"]})";

// One table row: lines in, payloads out, and optionally the whole snapshot.
struct Case {
  // Passed to SCOPED_TRACE, so a failure names the row rather than only its numeric index.
  const char* name;
  // Fed to run in order; an entry equal to kReset resets the tracker instead of being decoded.
  std::vector<std::string> lines;
  // Each entry in the form shown() gives; an empty list means the lines must return nothing at
  // all.
  std::vector<std::string> returned;
  // The snapshot's JSON afterwards; empty: not looked at.
  std::string snapshot;
};

// Every promise of the tracker that shows in what it returns or in its snapshot.
const Case kCases[] = {
    {"an init equal to the last one is left out, also after a reset; another model is recorded",
     {init("claude-x"), init("claude-x"), kReset, init("claude-x"), init("claude-y"),
      init("claude-x")},
     {kSessionInitX,
      R"(-|{"type":"session_init","claude_session_id":"S","model":"claude-y","cwd":"/w","tools":["Bash","Read"]})",
      kSessionInitX}},

    {"a delta at block index 3 with no blocks gives four, the text in the fourth",
     {text_delta(3, "hi")},
     {},
     R"({"streams":[{"stream":null,"blocks":[)"
     R"({"block_type":"","text":"","partial_json":""},)"
     R"({"block_type":"","text":"","partial_json":""},)"
     R"({"block_type":"","text":"","partial_json":""},)"
     R"({"block_type":"","text":"hi","partial_json":""}]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"blocks of every kind open and take their deltas",
     {message_start("m1"), block_start(0, R"({"type":"thinking","thinking":"th"})"),
      stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"ink"}})"),
      stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})"),
      block_start(1, R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{}})"),
      stream(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})"),
      stream(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})"),
      block_start(2, R"({"type":"tool_result","tool_use_id":"toolu_0"})"),
      block_start(3, R"({"type":"server_tool_use","id":"x"})"), block_start(4, R"({"type":7})"),
      stream(R"({"type":"content_block_stop","index":1})")},
     {},
     R"({"streams":[{"stream":null,"message_id":"m1","model":"claude-x","blocks":[)"
     R"({"block_type":"thinking","text":"think","partial_json":""},)"
     R"({"block_type":"tool_use","text":"","partial_json":"{\"cmd\":\"ls\"}","tool_use_id":"toolu_1","tool_name":"Bash"},)"
     R"({"block_type":"tool_result","text":"","partial_json":"","tool_use_id":"toolu_0"},)"
     R"({"block_type":"server_tool_use","text":"","partial_json":""},)"
     R"({"block_type":"unknown","text":"","partial_json":""}]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"message_start empties the blocks and replaces id and model",
     {message_start("m1"), block_start(0, R"({"type":"text","text":"a"})"), text_delta(0, "b"),
      message_start("m2")},
     {},
     R"({"streams":[{"stream":null,"message_id":"m2","model":"claude-x","blocks":[]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"a block index of 4,000,000,000 is ignored: no blocks at all",
     {text_delta(4000000000ULL, "x")},
     {},
     R"({"streams":[{"stream":null,"blocks":[]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"an assistant event ends only its own stream; the snapshot lists no stream first, then by id",
     {message_start("mb", R"("b")"), message_start("m0"), message_start("ma", R"("a")"),
      message_start("mc", R"("c")"), assistant("u1", "mc", "[]", "", R"("c")")},
     {R"(c|{"type":"assistant_message","message_id":"mc","model":"claude-x","content":[],"stop_reason":"end_turn"})"},
     R"({"streams":[{"stream":null,"message_id":"m0","model":"claude-x","blocks":[]},)"
     R"({"stream":"a","message_id":"ma","model":"claude-x","blocks":[]},)"
     R"({"stream":"b","message_id":"mb","model":"claude-x","blocks":[]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"a result ends every stream and gives turn_completed with usage, without cost when none",
     {message_start("m0"), message_start("ma", R"("a")"),
      result(R"(,"usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,"service_tier":"standard"})"),
      result(R"(,"total_cost_usd":0.25)")},
     {R"(-|{"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1200.0,"usage":{"cache_read_input_tokens":5,"input_tokens":3,"output_tokens":4,"service_tier":"standard"}})",
      R"(-|{"type":"turn_completed","subtype":"success","is_error":false,"cost_usd":0.25,"duration_ms":1200.0})"},
     R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"the retry notice names attempt and maximum",
     {system("api_retry", R"(,"attempt":2,"max_retries":10,"error":"overloaded_error")")},
     {},
     R"({"streams":[],"compacting":false,"reimporting":false,)"
     R"("notice":{"message":"Reconnecting... 2/10","kind":"overloaded_error","severity":"error"},)"
     R"("background_tasks":[],"task_progress":[]})"},

    {"the retry notice without a maximum gives the delay as detail",
     {system("api_retry", R"(,"attempt":3,"retry_delay_ms":500)")},
     {},
     R"({"streams":[],"compacting":false,"reimporting":false,)"
     R"("notice":{"message":"Reconnecting... 3","detail":"retrying in 500ms","severity":"error"},)"
     R"("background_tasks":[],"task_progress":[]})"},

    {"the next stream event clears the notice",
     {system("api_retry", R"(,"attempt":3,"retry_delay_ms":500)"), message_start("m1")},
     {},
     R"({"streams":[{"stream":null,"message_id":"m1","model":"claude-x","blocks":[]}],)"
     R"("compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},

    {"an agent notice is shown as received, unrecognised keys included",
     {system("agent_notice", R"(,"message":"slow","severity":"warning","extra_key":1)")},
     {},
     R"({"streams":[],"compacting":false,"reimporting":false,)"
     R"("notice":{"message":"slow","severity":"warning","extra_key":1},)"
     R"("background_tasks":[],"task_progress":[]})"},

    {"a fallback without scope is session-wide and retracts only this turn's messages",
     {assistant("u-old", "m-old", "[]"), result(), assistant("u-new", "m-new", "[]"),
      system("model_refusal_fallback",
             R"(,"original_model":"a","fallback_model":"b","api_refusal_category":"cyber","retracted_message_uuids":["u-old","u-new","u-none"])")},
     {R"(-|{"type":"assistant_message","message_id":"m-old","model":"claude-x","content":[],"stop_reason":"end_turn"})",
      R"(-|{"type":"turn_completed","subtype":"success","is_error":false,"duration_ms":1200.0})",
      R"(-|{"type":"assistant_message","message_id":"m-new","model":"claude-x","content":[],"stop_reason":"end_turn"})",
      R"(-|{"type":"model_fallback","from":"a","to":"b","scope":"session","reason":"cyber","retracted":["m-new"]})"}},

    {"a fallback keeps its own scope",
     {system("model_refusal_fallback",
             R"(,"original_model":"a","fallback_model":"b","scope":"turn","api_refusal_explanation":"why")")},
     {R"(-|{"type":"model_fallback","from":"a","to":"b","scope":"turn","explanation":"why"})"}},

    {"an API-error message with text is an agent_error; with empty content an assistant_message",
     {assistant("u1", "m1", R"([{"type":"text","text":"API Error: 529"}])",
                R"(,"is_api_error_message":true,"error":"overloaded")"),
      assistant("u2", "m2", "[]", R"(,"is_api_error_message":true,"error":"overloaded")")},
     {R"(-|{"type":"agent_error","message":"API Error: 529","kind":"overloaded"})",
      R"(-|{"type":"assistant_message","message_id":"m2","model":"claude-x","content":[],"stop_reason":"end_turn"})"}},

    {"assistant content keeps every block's members and unrecognised keys",
     {assistant("u1", "m1",
                R"([{"type":"thinking","thinking":"t","signature":"s"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"},"caller":"x"},{"type":"mystery","n":1}])")},
     {R"(-|{"type":"assistant_message","message_id":"m1","model":"claude-x","content":[{"signature":"s","thinking":"t","type":"thinking"},{"caller":"x","id":"toolu_1","input":{"command":"ls"},"name":"Bash","type":"tool_use"},{"n":1,"type":"mystery"}],"stop_reason":"end_turn"})"}},

    {"tool results, a media result and the interrupt marker, in order, in the message's stream",
     {assistant("u1", "m1", R"([{"type":"tool_use","id":"toolu_A","name":"Bash","input":{}}])"),
      user(R"([{"type":"tool_result","tool_use_id":"toolu_A","content":"ok"},)"
           R"({"type":"tool_result","tool_use_id":"toolu_B","content":[{"type":"text","text":")" +
               kMediaOutput +
               R"("}]},{"type":"text","text":"[Request interrupted by user]"},{"type":"text","text":"[Request interrupted by user for tool use]"}])",
           R"("toolu_P")", R"(,"tool_use_result":{"stdout":"ok","originalFile":"big"})")},
     {R"(-|{"type":"assistant_message","message_id":"m1","model":"claude-x","content":[{"id":"toolu_A","input":{},"name":"Bash","type":"tool_use"}],"stop_reason":"end_turn"})",
      R"(toolu_P|{"type":"tool_result","tool_use_id":"toolu_A","name":"Bash","output":"ok","is_error":false,"result":{"stdout":"ok"}})",
      R"(toolu_P|{"type":"tool_result","tool_use_id":"toolu_B","name":"","output":")" + kMediaOutput +
          R"(","is_error":false,"result":{"stdout":"ok"}})",
      R"(toolu_P|{"type":"media","tool_use_id":"toolu_B","blob":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png","mime":"image/png","size_bytes":12})",
      R"(toolu_P|{"type":"interrupted"})"}},

    {"a numeric tool_use_id is skipped; a missing is_error is false; an error output gives no media",
     {user(R"([{"type":"tool_result","tool_use_id":7,"content":"x"},{"type":"tool_result","tool_use_id":"t2"},)"
           R"({"type":"tool_result","tool_use_id":"t3","is_error":true,"content":")" +
           kMediaOutput + R"("}])")},
     {R"(-|{"type":"tool_result","tool_use_id":"t2","name":"","output":"null","is_error":false})",
      R"(-|{"type":"tool_result","tool_use_id":"t3","name":"","output":")" + kMediaOutput +
          R"(","is_error":true})"}},

    {"a plain-text user message is no interruption",
     {user(R"("[Request interrupted by user]")")},
     {}},

    {"tool names outlive a reset and come from approvals too",
     {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"p":1},"tool_use_id":"t1"}})",
      kReset, user(R"([{"type":"tool_result","tool_use_id":"t1","content":"done"}])")},
     {R"(-|{"type":"approval_requested","request_id":"r1","tool_name":"Write","tool_use_id":"t1","input":{"p":1}})",
      R"(-|{"type":"tool_result","tool_use_id":"t1","name":"Write","output":"done","is_error":false})"}},

    {"a question gets id, isOther and isSecret; present members, isOther false included, stay",
     {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q1?"},{"question":"Q2?","id":"q2","isOther":false,"isSecret":true},{"header":"h"},"loose"]},"display_name":"Ask","requires_user_interaction":true}})",
      R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"questions":[{"question":"Q?"}]}}})"},
     {R"(-|{"type":"approval_requested","request_id":"r2","tool_name":"AskUserQuestion","input":{"questions":[{"id":"Q1?","isOther":true,"isSecret":false,"question":"Q1?"},{"id":"q2","isOther":false,"isSecret":true,"question":"Q2?"},{"header":"h","id":null,"isOther":true,"isSecret":false},"loose"]},"display_name":"Ask","requires_user_interaction":true})",
      R"(-|{"type":"approval_requested","request_id":"r3","tool_name":"Bash","input":{"questions":[{"question":"Q?"}]}})"}},

    {"a tool_result event gives its result and media in the main stream",
     {R"({"type":"tool_result","session_id":"S","tool_use_id":"t9","name":"present","output":")" +
      kMediaOutput + R"(","is_error":false})"},
     {R"(-|{"type":"tool_result","tool_use_id":"t9","name":"present","output":")" + kMediaOutput +
          R"(","is_error":false})",
      R"(-|{"type":"media","tool_use_id":"t9","blob":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png","mime":"image/png","size_bytes":12})"}},

    {"task progress is replaced, removed by the notification, and listed by task id",
     {system("task_progress", R"(,"task_id":"t2","description":"first")"),
      system("task_progress", R"(,"task_id":"t2","description":"second","last_tool_name":"Read","usage":{"n":1})"),
      system("task_progress", R"(,"task_id":"t1","tool_use_id":"tu1","subagent_type":"general")"),
      system("task_progress", R"(,"task_id":"t3")"),
      system("task_notification", R"(,"task_id":"t3","status":"completed","summary":"ok","output_file":"/o","usage":{"t":2})"),
      system("task_notification", R"(,"task_id":"t-unknown")")},
     {R"(-|{"type":"task_notification","task_id":"t3","status":"completed","summary":"ok","output_file":"/o","usage":{"t":2}})",
      R"(-|{"type":"task_notification","task_id":"t-unknown"})"},
     R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[)"
     R"({"task_id":"t1","tool_use_id":"tu1","subagent_type":"general"},)"
     R"({"task_id":"t2","description":"second","last_tool_name":"Read","usage":{"n":1}}]})"},

    {"task starts and updates are recorded as they came",
     {system("task_started", R"(,"task_id":"t1","tool_use_id":"tu","description":"d","subagent_type":"s","task_type":"local_agent","prompt":"p","x":1)"),
      system("task_updated", R"(,"task_id":"t1","patch":{"status":"running","b":[1]})"),
      system("task_updated", R"(,"task_id":"t1")")},
     {R"(-|{"type":"task_started","task_id":"t1","tool_use_id":"tu","description":"d","subagent_type":"s","task_type":"local_agent","prompt":"p"})",
      R"(-|{"type":"task_updated","task_id":"t1","patch":{"b":[1],"status":"running"}})",
      R"(-|{"type":"task_updated","task_id":"t1"})"}},

    {"background tasks are replaced whole, in list order",
     {system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])"),
      system("background_tasks_changed",
             R"(,"tasks":[{"task_id":"z","task_type":"shell","description":"d","other":1},{"task_id":"b"}])")},
     {},
     R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[)"
     R"({"task_id":"z","task_type":"shell","description":"d"},{"task_id":"b"}],)"
     R"("task_progress":[]})"},

    {"an agent error is recorded with all its members",
     {system("agent_error", R"(,"message":"boom","detail":"d","kind":"k","http_status":503)")},
     {R"(-|{"type":"agent_error","message":"boom","detail":"d","kind":"k","http_status":503})"}},

    {"other lines record nothing",
     {system("harness_version", R"(,"version":"2.1.346")"),
      system("context_usage", R"(,"percentage":3.5)"),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"init-1"}})",
      R"({"type":"control_request","request_id":"r4","request":{"subtype":"hook_callback","callback_id":"liveness","input":{}}})",
      R"({"type":"control_cancel_request","request_id":"r4"})",
      R"({"type":"rate_limit_event","session_id":"S"})"},
     {},
     R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})"},
};

// Each row of kCases becomes a separate test, so one failing row does not hide the others.
class TrackerCases : public ::testing::TestWithParam<Case> {};

// Every row starts from a new Tracker, so no state carries over from an earlier row.
TEST_P(TrackerCases, ReturnsAndShows) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  Tracker tracker;
  // Compared as whole vectors, so order, count and the stream of each payload all matter.
  EXPECT_EQ(run(tracker, c.lines), c.returned);
  // Rows that leave the snapshot empty check only what was returned.
  if (!c.snapshot.empty()) {
    // Compared as exact text, so member order and the omission of absent members, such as no
    // "notice" when there is none, are part of what is checked.
    EXPECT_EQ(support::json::encode(tracker.snapshot()), c.snapshot);
  }
}

// Test names come from the row index, "case0", "case1" and so on, because gtest accepts only
// letters, digits and underscores in a parameter name and the descriptive names hold spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Tracker, TrackerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The line claude 2.1.346 writes after a set_model control request.
const std::string kModelSwitchEcho = user(R"("<local-command-stdout>Set model to `m2`</local-command-stdout>")", "null",
                                          R"(,"isReplay":true,"local_command_run":{"args":"m2","command":"model"})");

// The flags the busy check reads: which events set and clear them.
struct FlagCase {
  // Named in SCOPED_TRACE when a flag comparison fails.
  const char* name;
  // Run through one new tracker, kReset included.
  std::vector<std::string> lines;
  // Expected state of the turn flag after all lines.
  bool turn_active;
  // Expected compacting flag; only a status of exactly "compacting" sets it, while a result or a
  // compact boundary clears it.
  bool compacting;
  // Expected non-emptiness of the background task list, not its contents.
  bool background;
};

// A replayed user echo neither opens nor closes a turn, whereas any other user, assistant or
// stream event opens one and only a result or reset closes it.
const FlagCase kFlagCases[] = {
    {"a stream event opens a turn", {message_start("m")}, true, false, false},
    {"an assistant event opens a turn", {assistant("u", "m", "[]")}, true, false, false},
    {"a user event opens a turn", {user(R"("hi")")}, true, false, false},
    // claude echoes a command it ran between turns (a model switch) as a
    // replayed user message.
    {"a replayed command echo does not", {kModelSwitchEcho}, false, false, false},
    {"nor does it close a running turn", {message_start("m"), kModelSwitchEcho}, true, false, false},
    {"a replayed echo after a result leaves it closed", {message_start("m"), result(), kModelSwitchEcho},
     false, false, false},
    {"a tool_result event does not", {R"({"type":"tool_result","session_id":"S","tool_use_id":"t","name":"n","output":"o","is_error":false})"}, false, false, false},
    {"a result closes it and ends compaction",
     {message_start("m"), system("status", R"(,"status":"compacting")"), result()}, false, false, false},
    {"status compacting sets compacting", {system("status", R"(,"status":"compacting")")}, false, true, false},
    {"another status leaves it set",
     {system("status", R"(,"status":"compacting")"), system("status", R"(,"status":"Compacting")")},
     false, true, false},
    {"another status does not set it", {system("status", R"(,"status":"requesting")")}, false, false, false},
    {"a compact boundary clears it",
     {system("status", R"(,"status":"compacting")"), system("compact_boundary", R"(,"session_id":"S")")},
     false, false, false},
    {"background tasks keep the session busy",
     {system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])")}, false, false, true},
    {"an empty task list ends that",
     {system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])"),
      system("background_tasks_changed", R"(,"tasks":[])")},
     false, false, false},
    {"a reset clears everything",
     {message_start("m"), system("status", R"(,"status":"compacting")"),
      system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])"), kReset},
     false, false, false},
};

// A plain loop rather than a parameterised suite; SCOPED_TRACE labels which row failed.
TEST(TrackerFlags, SetAndClearedByTheirEvents) {
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    // A new tracker per row, so flags set by one row cannot satisfy the next.
    Tracker tracker;
    // The returned payloads are ignored here; only the flags afterwards matter.
    run(tracker, c.lines);
    EXPECT_EQ(tracker.turn_active, c.turn_active);
    EXPECT_EQ(tracker.compacting, c.compacting);
    // The busy check reads only whether tasks remain, so the row states a bool.
    EXPECT_EQ(!tracker.background_tasks.empty(), c.background);
  }
}

// Builds every kind of live state first, then resets, to show which parts a reset clears and which
// it keeps.
TEST(Tracker, ResetKeepsOnlyTheInitAndToolNames) {
  Tracker tracker;
  // The assistant line records message id m1 under uuid u1 and tool t1 as Bash; the sub-agent
  // stream, retry notice, task progress, background tasks and compacting flag fill the snapshot.
  run(tracker, {init("claude-x"), assistant("u1", "m1", R"([{"type":"tool_use","id":"t1","name":"Bash","input":{}}])"),
                message_start("m2", R"("sub")"), system("api_retry", R"(,"attempt":1)"),
                system("task_progress", R"(,"task_id":"t")"),
                system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])"),
                system("status", R"(,"status":"compacting")")});
  // Nothing but reset runs between the state being built and the checks below.
  tracker.reset();
  // The snapshot is back to its empty form: no streams, no notice, no task progress, no background
  // tasks, not compacting.
  EXPECT_EQ(support::json::encode(tracker.snapshot()),
            R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})");
  EXPECT_FALSE(tracker.turn_active);
  // The uuid-to-message-id map recorded from the assistant line is cleared.
  EXPECT_TRUE(tracker.message_ids.empty());
  // The last init survives, so a repeated identical init after a reset is still left out, as the
  // first table row expects.
  ASSERT_TRUE(tracker.last_session_init.has_value());
  EXPECT_EQ(tracker.last_session_init->model, "claude-x");
  // Tool names survive too, so a tool result arriving after a reset still finds its tool's name.
  EXPECT_EQ(tracker.tool_names, (ToolNames{{"t1", "Bash"}}));
}

// Indices at or beyond 256 are ignored outright, while smaller ones fill the stream with empty
// blocks up to the index.
TEST(Tracker, AStreamHoldsAtMost256Blocks) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::size_t blocks;
  };
  // Expected counts: index 255 gives 256 blocks; index 256 gives none; 100 then 200 give 201
  // blocks, after which 300 and 400 are both ignored.
  const Row rows[] = {
      {"the last index under the bound is honoured", {text_delta(255, "x")}, 256},
      {"the bound itself is not", {text_delta(256, "x")}, 0},
      {"successive small gaps stop at the bound",
       {text_delta(100, "a"), text_delta(200, "b"), text_delta(300, "c"), text_delta(400, "d")}, 201},
      {"the largest index is ignored", {text_delta(4294967295ULL, "x")}, 0},
  };
  // A new tracker per row, so blocks from one row do not count toward the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tracker tracker;
    run(tracker, row.lines);
    // Even an ignored delta creates its stream's entry, so exactly one stream exists in every row.
    ASSERT_EQ(tracker.streams.size(), 1u);
    // The only stream is the main one, since text_delta defaults to no parent.
    EXPECT_EQ(tracker.streams.begin()->second.blocks.size(), row.blocks);
  }
}

// Deltas that each name a block 1,024 past the last one once grew the stream
// by 1,024 empty blocks apiece: a few kilobytes of output held gigabytes.
TEST(Tracker, DeltasReachingEverFurtherStayWithinTheBound) {
  // Each delta targets a block 1,024 past the previous target.
  std::vector<std::string> lines;
  // Indices run 1023, 2047, and so on up to 1,638,399; each is past the 256-block bound, so none
  // may add blocks.
  for (unsigned long long k = 1; k <= 1600; ++k) lines.push_back(text_delta(k * 1024 - 1, "x"));
  Tracker tracker;
  // steady_clock is monotonic, so the measured time is not disturbed by wall-clock changes.
  const auto start = std::chrono::steady_clock::now();
  run(tracker, lines);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(tracker.streams.size(), 1u);
  // Every delta was beyond the bound, so the stream holds no blocks at all.
  EXPECT_EQ(tracker.streams.begin()->second.blocks.size(), 0u);
  // Two seconds bounds the run, so per-delta work that grows with the index would show as a
  // failure even if the block count came out right.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

// Everything a tracker holds, as text, so that two states compare whole.
std::string state_text(const Tracker& tracker) {
  // The snapshot covers streams, flags, notice and tasks; the lines below add the state the
  // snapshot does not show.
  std::string text = support::json::encode(tracker.snapshot());
  // Copied into std::map so that the text lists entries in key order whatever order the tracker's
  // containers iterate in, and two equal states give equal text.
  const std::map<std::string, std::string> names(tracker.tool_names.begin(), tracker.tool_names.end());
  const std::map<std::string, std::string> ids(tracker.message_ids.begin(), tracker.message_ids.end());
  for (const auto& [id, name] : names) text += " tool " + id + "=" + name;
  // Uuid-to-message-id pairs, which a later model fallback uses to retract messages.
  for (const auto& [uuid, id] : ids) text += " message " + uuid + "=" + id;
  // Only the model of the last init is kept in the text, since that is the member the init cases
  // vary.
  if (tracker.last_session_init) text += " init " + tracker.last_session_init->model;
  // The turn flag is outside the snapshot, so it is added here by name.
  text += tracker.turn_active ? " turn" : " idle";
  return text;
}

// One kind of change to be tracked and then undone.
struct UndoCase {
  const char* name;
  // Run through the tracker first, to build the state the event meets.
  std::vector<std::string> before;  // the state the event meets
  // Tracked once with an undo record, then once more after the undo.
  std::string event;
};

// Every kind of change an event makes, undone.
const UndoCase kUndoCases[] = {
    {"a delta appended to an open block", {message_start("m"), text_delta(0, "abc")}, text_delta(0, "def")},
    {"a delta that opens blocks up to its index", {message_start("m"), text_delta(0, "abc")}, text_delta(3, "x")},
    {"a delta that opens a stream", {message_start("m")}, text_delta(1, "x", R"("sub")")},
    {"a delta past the bound on a new stream", {}, text_delta(kMaxStreamBlocks, "x", R"("sub")")},
    {"a block start that replaces a block",
     {message_start("m"), text_delta(0, "abc")},
     block_start(0, R"({"type":"tool_use","id":"t1","name":"Bash","input":{}})")},
    {"a message start that restarts a stream", {message_start("m1"), text_delta(2, "abc")}, message_start("m2")},
    {"an assistant event that ends its stream and names tools",
     {message_start("m1"), text_delta(0, "abc"),
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Old","input":{},"tool_use_id":"t1"}})"},
     assistant("u1", "m1",
               R"([{"type":"tool_use","id":"t1","name":"Bash","input":{}},{"type":"tool_use","id":"t2","name":"Read","input":{}},{"type":"tool_use","id":"t1","name":"Edit","input":{}}])")},
    {"a result that drops every stream and message id",
     {assistant("u1", "m1", "[]"), message_start("m2"), message_start("m3", R"("sub")"), text_delta(0, "abc")},
     result()},
    {"an init", {init("claude-x")}, init("claude-y")},
    {"task progress replaced", {system("task_progress", R"(,"task_id":"t1","description":"a")")},
     system("task_progress", R"(,"task_id":"t1","description":"b")")},
    {"task progress ended", {system("task_progress", R"(,"task_id":"t1")")},
     system("task_notification", R"(,"task_id":"t1","status":"completed")")},
    {"background tasks replaced", {system("background_tasks_changed", R"(,"tasks":[{"task_id":"a"}])")},
     system("background_tasks_changed", R"(,"tasks":[])")},
    {"a notice cleared", {system("api_retry", R"(,"attempt":2)")}, text_delta(0, "x")},
    {"compaction ended", {system("status", R"(,"status":"compacting")")},
     system("compact_boundary", R"(,"session_id":"S")")},
    {"a tool call asked about",
     {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Old","input":{},"tool_use_id":"t1"}})"},
     R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Write","input":{},"tool_use_id":"t1"}})"},
};

// A batch that could not be stored is put back as if the event never came:
// the state is as before, and the event tracked again gives the same batch.
TEST(TrackerUndo, PutsBackWhatEachKindOfEventChanged) {
  // Each row uses a new tracker, so one row's leftovers cannot mask another's undo.
  for (const auto& c : kUndoCases) {
    SCOPED_TRACE(c.name);
    Tracker tracker;
    run(tracker, c.before);
    // Captured before the event, to compare against after the undo.
    const std::string before = state_text(tracker);
    // Decoded once, so both tracking calls see the identical event.
    const claude::Event event = event_of(c.event);
    // Filled by track_event with whatever that call changes, so undo can put it back.
    TrackerUndo undo;
    // The overload taking an undo record returns the same batch as the plain call while also
    // recording the changes.
    const auto first = tracker.track_event(event, undo);
    // Captured so the repeat below can be checked to reach the same state.
    const std::string after = state_text(tracker);
    // The undo record is moved in and used up by this call.
    tracker.undo(std::move(undo));
    // Everything the event changed, including tool names and message ids outside the snapshot, is
    // back as before.
    EXPECT_EQ(state_text(tracker), before);
    std::vector<std::string> again;
    // Tracking again after the undo must give the same batch, which shows the undo restored
    // everything the event reads, such as the last init that decides whether an init is left out.
    for (const auto& pending : tracker.track_event(event)) again.push_back(shown(pending));
    std::vector<std::string> shown_first;
    for (const auto& pending : first) shown_first.push_back(shown(pending));
    EXPECT_EQ(again, shown_first);
    // The repeat also reaches the same state as the first tracking did.
    EXPECT_EQ(state_text(tracker), after);
  }
}

// Checks the encoder's member order and that a caller can fill in fields the tracker leaves unset.
TEST(TrackerSnapshot, WritesEveryMemberInOrderWithTheCallersFields) {
  Tracker tracker;
  // The agent notice sets the snapshot's notice, which encodes right after "reimporting".
  run(tracker, {system("agent_notice", R"(,"message":"m","severity":"info")")});
  SessionSnapshot snapshot = tracker.snapshot();
  // The snapshot is a plain value returned by the tracker; the fields set below are ones the
  // tracker leaves at their defaults, as the other snapshot texts show.
  snapshot.reimporting = true;
  snapshot.harness_version = "2.1.346";
  // The effort left as nullopt is omitted from the encoded settings rather than written as null.
  snapshot.settings = SnapshotSettings{.skip_permissions = true, .effort = std::nullopt, .provider = "p", .keep_alive = false};
  // These members encode as totalTokens and maxTokens, in camelCase, unlike the snake_case used
  // elsewhere in the snapshot.
  snapshot.context_usage = claude::ContextUsage{.percentage = 3.5, .total_tokens = 7000, .max_tokens = 200000};
  // The tracker's own members come first, then harness_version, settings and context_usage in that
  // order.
  EXPECT_EQ(support::json::encode(snapshot),
            R"({"streams":[],"compacting":false,"reimporting":true,"notice":{"message":"m","severity":"info"},)"
            R"("background_tasks":[],"task_progress":[],"harness_version":"2.1.346","settings":{"skip_permissions":true,"provider":"p","keep_alive":false},)"
            R"("context_usage":{"percentage":3.5,"totalTokens":7000,"maxTokens":200000}})");
}

// Called without a tracker, so no tool names are known: every name is "", and an interruption text
// yields no payload.
TEST(TrackerHelpers, TranscriptFormOfToolResultsHasNoNamesAndNoInterruption) {
  // t1's content mixes text blocks with an image block; t2's output is the media line.
  const auto content = nlohmann::json::parse(
      R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},)"
      R"({"type":"text","text":"[Request interrupted by user]"},{"type":"tool_result","tool_use_id":"t2","content":")" +
      kMediaOutput + R"("}])");
  std::vector<std::string> texts;
  // The second argument is attached as "result" to every tool_result payload but not to the media
  // payload.
  for (const auto& payload : tool_result_payloads(content, nlohmann::json{{"k", 1}})) {
    texts.push_back(payload_text(payload));
  }
  // The image block is dropped and the text blocks are joined with a newline, giving "a\nb"; the
  // media payload follows t2's result.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                R"({"type":"tool_result","tool_use_id":"t1","name":"","output":"a\nb","is_error":false,"result":{"k":1}})",
                R"({"type":"tool_result","tool_use_id":"t2","name":"","output":")" + kMediaOutput +
                    R"(","is_error":false,"result":{"k":1}})",
                R"({"type":"media","tool_use_id":"t2","blob":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png","mime":"image/png","size_bytes":12})"}));
}

// Checks that the question defaults are added to a new value and that inputs not holding a
// questions array pass through as they are.
TEST(TrackerHelpers, AskUserQuestionReturnsACopyAndLeavesOtherShapesAlone) {
  // A question with neither id, isOther nor isSecret, so all three defaults apply.
  const auto input = nlohmann::json::parse(R"({"questions":[{"question":"Q?"}]})");
  // The input is taken as const and a new value is returned.
  const auto shown = ask_user_question("AskUserQuestion", input);
  // The input still equals its parsed text, so the defaults were not written into it.
  EXPECT_EQ(input, nlohmann::json::parse(R"({"questions":[{"question":"Q?"}]})"));
  // Without an id, a question's id defaults to its question text.
  EXPECT_EQ(shown["questions"][0]["id"], "Q?");
  // Questions as an object, a top-level array, a string and null are each returned unchanged.
  for (const char* other : {R"({"questions":{"question":"Q?"}})", R"([1])", R"("text")", "null"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ask_user_question("AskUserQuestion", nlohmann::json::parse(other)),
              nlohmann::json::parse(other));
  }
}

}  // namespace
}  // namespace session_log::import
