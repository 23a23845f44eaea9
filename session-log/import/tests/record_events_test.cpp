/*
 * Tests how parsed transcript records become event payloads. Each input is a raw JSONL line parsed
 * by record. The checks then look at message_payloads, the skip and agent-side rules, queued
 * commands as synthetic user records, side-chain records tied to their agents, system records,
 * titles and timestamps. Most tests are tables of cases run under SCOPED_TRACE, so a failure names
 * its case. Malformed or oddly typed fields mostly fall back to defaults rather than errors, and
 * the cases fix each such fallback.
 */
#include "session-log/import/record_events.hpp"

#include "session-log/tests/event_printers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace session_log::import {
namespace {

using nlohmann::json;
using Payloads = std::vector<EventPayload>;

// A line that fails to parse records a non-fatal failure and gives an empty JsonlRecord, so the
// case still runs and fails on its own checks.
JsonlRecord record(const std::string& line) {
  auto parsed = claude::jsonl::parse_record(line);
  EXPECT_TRUE(parsed) << line;
  return parsed ? std::move(parsed).value() : JsonlRecord{};
}

// A task notification body from which the parser reads task id t1, status completed and summary
// done.
const char* kNotification =
    "<task-notification>\n<task-id>t1</task-id><status>completed</status>"
    "<summary>done</summary>";

// Media JSON with escaped quotes, so it can be pasted inside a JSON string below; the parsed
// output holds it unescaped.
const std::string kMedia = R"({\"fernhollow\":\"media\",\"blob\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png\",\"mime\":\"image/png\",\"size_bytes\":12})";

TEST(RecordEvents, MessageRecordsGiveTheirPayloads) {
  struct Case {
    const char* name;
    std::string line;
    Payloads payloads;
  };
  // The same blob as in kMedia, expected both in the unescaped output and in the Media payload.
  const std::string blob = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.png";
  // Assistant rules: a missing message id falls back to the uuid and a missing model to empty, and
  // a non-string stop_reason is dropped. A null message gives null content. An API error becomes
  // an AgentError with its flattened text and the error field as kind, unless that text is empty,
  // in which case it stays an assistant message.
  const Case cases[] = {
      {"assistant message", R"({"type":"assistant","uuid":"a","message":{"id":"m1","model":"opus","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn"}})",
       {EventPayload::AssistantMessage{.message_id = "m1", .model = "opus",
                                       .content = json::array({{{"type", "text"}, {"text", "hi"}}}),
                                       .stop_reason = "end_turn"}}},
      {"assistant without id or model takes the uuid", R"({"type":"assistant","uuid":"a","message":{"content":"x","stop_reason":3}})",
       {EventPayload::AssistantMessage{.message_id = "a", .model = "", .content = "x"}}},
      {"assistant without content", R"({"type":"assistant","uuid":"a","message":null})",
       {EventPayload::AssistantMessage{.message_id = "a", .model = "", .content = nullptr}}},
      {"api error with text", R"({"type":"assistant","uuid":"a","isApiErrorMessage":true,"error":"rate_limit","message":{"id":"m","content":[{"type":"text","text":"API Error: 529"}]}})",
       {EventPayload::AgentError{.message = "API Error: 529", .kind = "rate_limit"}}},
      {"api error that flattens to empty text", R"({"type":"assistant","uuid":"a","isApiErrorMessage":true,"message":{"id":"m","content":[]}})",
       {EventPayload::AssistantMessage{.message_id = "m", .model = "", .content = json::array()}}},
      {"two tool results and an interrupt marker",
       R"({"type":"user","uuid":"u","toolUseResult":{"filePath":"/f","content":"big","x":1},"message":{"content":[)"
       R"({"type":"tool_result","tool_use_id":"t1","content":"one"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":")" + kMedia + R"("},)"
       R"({"type":"text","text":"[Request interrupted by user for tool use]"},)"
       R"({"type":"text","text":"[Request interrupted by user]"}]}})",
       {EventPayload::ToolResult{.tool_use_id = "t1", .output = "one", .result = json{{"filePath", "/f"}, {"x", 1}}},
        EventPayload::ToolResult{.tool_use_id = "t2",
                                 .output = R"({"fernhollow":"media","blob":")" + blob +
                                           R"(","mime":"image/png","size_bytes":12})",
                                 .result = json{{"filePath", "/f"}, {"x", 1}}},
        EventPayload::Media{.tool_use_id = "t2", .blob = blob, .mime = "image/png", .size_bytes = 12},
        EventPayload::Interrupted{}}},
      {"failed media call gives no media",
       R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":")" + kMedia + R"("}]}})",
       {EventPayload::ToolResult{.tool_use_id = "t",
                                 .output = R"({"fernhollow":"media","blob":")" + blob +
                                           R"(","mime":"image/png","size_bytes":12})",
                                 .is_error = true}}},
      {"tool result without content, numeric id skipped",
       R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":5},{"type":"tool_result","tool_use_id":"t","is_error":"yes"}]}})",
       {EventPayload::ToolResult{.tool_use_id = "t", .output = "null"}}},
      {"text blocks only", R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":"hi"}]}})",
       {EventPayload::UserMessage{.content = json::array({{{"type", "text"}, {"text", "hi"}}})}}},
      {"marker string", R"({"type":"user","uuid":"u","message":{"content":"[Request interrupted by user]"}})",
       {EventPayload::Interrupted{}}},
      {"plain text", R"({"type":"user","uuid":"u","message":{"content":"hello"}})",
       {EventPayload::UserMessage{.content = "hello"}}},
      {"task notification origin",
       std::string(R"({"type":"user","uuid":"u","origin":{"kind":"task-notification"},"message":{"content":)") +
           json(kNotification).dump() + "}}",
       {EventPayload::TaskNotification{.task_id = "t1", .status = "completed", .summary = "done"}}},
      {"task notification origin that does not parse", R"({"type":"user","uuid":"u","origin":{"kind":"task-notification"},"message":{"content":"nope"}})",
       {EventPayload::UserMessage{.content = "nope"}}},
  };
  // Tool-result rules: toolUseResult, minus its content field, is attached to every result of the
  // record. A media output that is no error also yields a Media payload after its result. A
  // numeric tool_use_id skips the block, missing content renders as "null", a non-bool is_error
  // counts as false, and both interrupt markers together give one Interrupted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonlRecord r = record(c.line);
    ASSERT_NE(r.message(), nullptr);
    // Otherwise text content stays a UserMessage, as a string or as its block array, and a lone
    // marker string becomes Interrupted. A task-notification origin gives a TaskNotification only
    // when its content parses, and a plain user message when it does not.
    EXPECT_EQ(message_payloads(r.kind(), *r.message()), c.payloads);
  }
}

TEST(RecordEvents, SkipAndAgentSideRules) {
  struct Case {
    const char* name;
    std::string line;
    bool skipped;
    bool agent_side;
  };
  // Skipped user records: meta, compact summaries, local command echoes, slash commands, origins
  // other than task-notification, and notification origins whose content does not parse. An
  // assistant record is never skipped, even when meta, and is agent-side. A user record is
  // agent-side only when every block is a tool_result; mixed blocks or an empty array are not.
  const Case cases[] = {
      {"plain user", R"({"type":"user","uuid":"u","message":{"content":"hi"}})", false, false},
      {"meta", R"({"type":"user","uuid":"u","isMeta":true,"message":{"content":"hi"}})", true, false},
      {"compact summary", R"({"type":"user","uuid":"u","isCompactSummary":true,"message":{"content":"s"}})", true, false},
      {"local command echo", R"({"type":"user","uuid":"u","message":{"content":"<local-command-stdout>x"}})", true, false},
      {"slash command", R"({"type":"user","uuid":"u","message":{"content":"<command-name>/cost"}})", true, false},
      {"other origin", R"({"type":"user","uuid":"u","origin":{"kind":"hook"},"message":{"content":"hi"}})", true, false},
      {"notification origin that does not parse", R"({"type":"user","uuid":"u","origin":{"kind":"task-notification"},"message":{"content":"x"}})",
       true, false},
      {"notification origin that parses",
       std::string(R"({"type":"user","uuid":"u","origin":{"kind":"task-notification"},"message":{"content":)") +
           json(kNotification).dump() + "}}",
       false, false},
      {"assistant is never skipped", R"({"type":"assistant","uuid":"a","isMeta":true,"message":{}})", false, true},
      {"tool results only", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result"},{"type":"tool_result"}]}})",
       false, true},
      {"tool result and text", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result"},{"type":"text"}]}})",
       false, false},
      {"empty array", R"({"type":"user","uuid":"u","message":{"content":[]}})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonlRecord r = record(c.line);
    ASSERT_NE(r.message(), nullptr);
    EXPECT_EQ(is_skipped_user_record(r.kind(), *r.message()), c.skipped);
    EXPECT_EQ(is_agent_side(r.kind(), *r.message()), c.agent_side);
  }
}

TEST(RecordEvents, QueuedCommandsBecomeUserRecords) {
  const JsonlRecord prompt = record(
      R"({"type":"attachment","uuid":"q","parentUuid":"p","timestamp":"2025-01-01T00:00:00Z",)"
      R"("attachment":{"type":"queued_command","commandMode":"prompt","prompt":"also this","source_uuid":"src"}})");
  // A prompt-mode queued command becomes a user record with the attachment's uuid, parent and
  // timestamp and the prompt as its content.
  auto user = queued_command_record(prompt);
  ASSERT_TRUE(user);
  ASSERT_EQ(user->kind(), RecordKind::user);
  EXPECT_EQ(user->uuid(), "q");
  EXPECT_EQ(user->parent_uuid(), "p");
  EXPECT_EQ(timestamp(*user), "2025-01-01T00:00:00Z");
  EXPECT_EQ(message_payloads(user->kind(), *user->message()), (Payloads{EventPayload::UserMessage{.content = "also this"}}));
  EXPECT_FALSE(is_skipped_user_record(user->kind(), *user->message()));
  // source_uuid is read from the attachment itself, not from the synthetic record.
  EXPECT_EQ(queued_command_source(prompt), "src");

  const JsonlRecord notification = record(
      std::string(R"({"type":"attachment","uuid":"n","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":)") +
      json(kNotification).dump() + "}}");
  auto notified = queued_command_record(notification);
  ASSERT_TRUE(notified);
  // Task-notification mode yields the parsed notification instead of a plain user message.
  EXPECT_EQ(message_payloads(notified->kind(), *notified->message()),
            (Payloads{EventPayload::TaskNotification{.task_id = "t1", .status = "completed", .summary = "done"}}));
  // That attachment has no source_uuid, so no source is returned.
  EXPECT_FALSE(queued_command_source(notification));

  struct Case {
    const char* name;
    const char* line;
  };
  // Each of these lacks one condition: prompt or task-notification mode, a queued_command
  // attachment, or the attachment record type.
  const Case none[] = {
      {"other mode", R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","commandMode":"bash","prompt":"ls"}})"},
      {"no mode", R"({"type":"attachment","uuid":"q","attachment":{"type":"queued_command","prompt":"ls"}})"},
      {"other attachment", R"({"type":"attachment","uuid":"q","attachment":{"type":"file","commandMode":"prompt"}})"},
      {"not an attachment", R"({"type":"progress","uuid":"q","attachment":{"type":"queued_command","commandMode":"prompt"}})"},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(queued_command_record(record(c.line)));
  }
  // Without a uuid the synthetic record is no user record and yields nothing.
  auto nameless = queued_command_record(
      record(R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"prompt","prompt":"x"}})"));
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->kind(), RecordKind::unknown);
}

TEST(RecordEvents, SideChainRecordsNeedTheirAgent) {
  // Maps agent ids to the tool call that launched each one.
  const Subagents subagents{{"agent-1", "toolu_task"}};
  const JsonlRecord assistant = record(
      R"({"type":"assistant","uuid":"s1","isSidechain":true,"agentId":"agent-1","message":{"id":"m","content":"found it"}})");
  // The id resolves only when the record is a side chain and its agent is in the map.
  EXPECT_EQ(agent_id(assistant, subagents), "toolu_task");
  EXPECT_FALSE(agent_id(assistant, Subagents{}));
  const JsonlRecord other_agent = record(
      R"({"type":"assistant","uuid":"s2","isSidechain":true,"agentId":"agent-2","message":{"id":"m"}})");
  EXPECT_FALSE(agent_id(other_agent, subagents));
  const JsonlRecord main_chain = record(R"({"type":"assistant","uuid":"s3","agentId":"agent-1","message":{"id":"m"}})");
  // Without isSidechain, even a known agentId gives nothing.
  EXPECT_FALSE(agent_id(main_chain, subagents));

  // A sub-agent's prompt and its task notifications stay off its stream.
  const JsonlRecord prompt = record(R"({"type":"user","uuid":"s0","isSidechain":true,"agentId":"agent-1","message":{"content":"search"}})");
  EXPECT_TRUE(side_chain_payloads(prompt.kind(), *prompt.message()).empty());
  const JsonlRecord results = record(
      R"({"type":"user","uuid":"s4","isSidechain":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"},"[Request interrupted by user]"]}})");
  // Tool results stay, and a bare marker string inside the content array still gives Interrupted.
  EXPECT_EQ(side_chain_payloads(results.kind(), *results.message()),
            (Payloads{EventPayload::ToolResult{.tool_use_id = "t", .output = "x"}, EventPayload::Interrupted{}}));
}

TEST(RecordEvents, SystemPayloadsAndTitles) {
  struct Case {
    const char* name;
    const char* line;
    EventPayload payload;
  };
  // The trigger defaults to manual, also when it is not a string, and preTokens is kept only as a
  // non-negative integer, so -5 and 1.5 are dropped. The subtype is not needed: compactMetadata
  // alone is enough.
  const Case cases[] = {
      {"boundary without metadata", R"({"type":"system","subtype":"compact_boundary"})",
       EventPayload::Compacted{.trigger = "manual"}},
      {"boundary with metadata", R"({"type":"system","compactMetadata":{"trigger":"auto","preTokens":1200}})",
       EventPayload::Compacted{.trigger = "auto", .pre_tokens = 1200}},
      {"negative tokens", R"({"type":"system","compactMetadata":{"preTokens":-5}})", EventPayload::Compacted{.trigger = "manual"}},
      {"fractional tokens", R"({"type":"system","compactMetadata":{"preTokens":1.5,"trigger":7}})",
       EventPayload::Compacted{.trigger = "manual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventPayload(compacted_payload(*record(c.line).system(), std::nullopt)), c.payload);
  }
  // The summary comes from the caller, not from the record.
  EXPECT_EQ(compacted_payload(*record(R"({"type":"system"})").system(), "the summary").summary, "the summary");

  // A numeric durationMs becomes a double and the subtype is always success here.
  EXPECT_EQ(EventPayload(turn_completed_payload(*record(R"({"type":"system","durationMs":1523,"costUSD":0.25})").system())),
            EventPayload(EventPayload::TurnCompleted{.subtype = "success", .cost_usd = 0.25, .duration_ms = 1523.0}));
  // A string durationMs is dropped rather than converted.
  EXPECT_EQ(EventPayload(turn_completed_payload(*record(R"({"type":"system","durationMs":"1523"})").system())),
            EventPayload(EventPayload::TurnCompleted{.subtype = "success"}));

  EXPECT_EQ(EventPayload(model_fallback_payload(*record(
                R"({"type":"system","originalModel":"a","fallbackModel":"b","apiRefusalCategory":"c","apiRefusalExplanation":"d","scope":"turn"})")
                                                    .system())),
            EventPayload(EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "turn", .reason = "c", .explanation = "d"}));
  // Non-string model fields give empty strings and the scope defaults to session.
  EXPECT_EQ(EventPayload(model_fallback_payload(*record(R"({"type":"system","originalModel":1})").system())),
            EventPayload(EventPayload::ModelFallback{.from = "", .to = "", .scope = "session"}));

  // Trimming removes Unicode whitespace too: a no-break space in front and a newline at the end.
  EXPECT_EQ(ai_title(record(R"({"type":"ai-title","aiTitle":"\u00a0 Fix the build \n"})")), "Fix the build");
  // A title made only of whitespace, the ideographic space included, gives no title.
  EXPECT_FALSE(ai_title(record(R"({"type":"ai-title","aiTitle":" \t\u3000"})")));
  EXPECT_FALSE(ai_title(record(R"({"type":"ai-title","aiTitle":5})")));
  // Only ai-title records carry a title; a summary's text is not one.
  EXPECT_FALSE(ai_title(record(R"({"type":"summary","summary":"x"})")));
}

TEST(RecordEvents, TimestampsByKind) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<std::string_view> stamp;
  };
  // User, system and unknown record kinds give their string timestamp. Summary and last-prompt
  // records never do, even when the field is present, and a non-string stamp gives none.
  const Case cases[] = {
      {"user", R"({"type":"user","uuid":"u","message":{},"timestamp":"t1"})", "t1"},
      {"user without", R"({"type":"user","uuid":"u","message":{}})", std::nullopt},
      {"system", R"({"type":"system","timestamp":"t2"})", "t2"},
      {"summary never", R"({"type":"summary","summary":"s","timestamp":"t3"})", std::nullopt},
      {"last prompt never", R"({"type":"last-prompt","timestamp":"t4"})", std::nullopt},
      {"unknown object", R"({"type":"attachment","timestamp":"t5"})", "t5"},
      {"unknown with a numeric stamp", R"({"type":"attachment","timestamp":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timestamp(record(c.line)), c.stamp);
  }
}

}  // namespace
}  // namespace session_log::import
