/*
 * Checks the event writer against fixed expected text, and the readers against the writer. A table
 * of golden payloads drives three tests: exact text from payload_text, a round trip through
 * read_payload and through payload_value with payload_from_value, and the same round trip for
 * whole LogEvent values. The table has a minimal and a full entry for most variants. Further cases
 * pin down numbers, nulls, escapes, dropped foreign members and the stream member of events. They
 * also cover the nesting limit that payload_text_for_store shares with the reader, and
 * field-by-field payload equality.
 */
#include "session-log/event_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "session-log/payload_reader.hpp"
#include "session-log/tests/event_printers.hpp"

namespace session_log {
namespace {

using nlohmann::json;

// One upload record, used by the full user_message entry. Its members appear in the expected text
// in declaration order, not sorted.
const UserUpload kUpload{.blob = "ab12.png",
                         .filename = "plot.png",
                         .mime = "image/png",
                         .size_bytes = 2048,
                         .path = "/store/uploads/s1/plot.png"};

// One golden entry: a label for SCOPED_TRACE, the payload, and the exact compact text the writer
// must produce for it.
struct Golden {
  const char* name;
  EventPayload payload;
  const char* text;
};

// Every variant with only what it cannot leave out, then with every field set.
const Golden kGolden[] = {
    {"session_init minimal",
     EventPayload::SessionInit{.claude_session_id = "s", .model = "m", .cwd = "/w"},
     R"({"type":"session_init","claude_session_id":"s","model":"m","cwd":"/w","tools":[]})"},
    {"session_init full",
     EventPayload::SessionInit{
         .claude_session_id = "s", .model = "m", .cwd = "/w", .tools = {"Bash", "Read"}},
     R"({"type":"session_init","claude_session_id":"s","model":"m","cwd":"/w","tools":["Bash","Read"]})"},
    {"user_message minimal", EventPayload::UserMessage{.content = "hi"},
     R"({"type":"user_message","content":"hi"})"},
    {"user_message full",
     EventPayload::UserMessage{.content = json::array({{{"type", "text"}, {"text", "look"}}}),
                               .author = "ann",
                               .uploads = {kUpload},
                               .mid_turn = true},
     R"({"type":"user_message","content":[{"text":"look","type":"text"}],"author":"ann","uploads":[{"blob":"ab12.png","filename":"plot.png","mime":"image/png","size_bytes":2048,"path":"/store/uploads/s1/plot.png"}],"mid_turn":true})"},
    {"message_failed", EventPayload::MessageFailed{.message_seq = -1, .reason = "gone"},
     R"({"type":"message_failed","message_seq":-1,"reason":"gone"})"},
    {"message_failed zero", EventPayload::MessageFailed{},
     R"({"type":"message_failed","message_seq":0,"reason":""})"},
    {"agent_error minimal", EventPayload::AgentError{.message = "boom"},
     R"({"type":"agent_error","message":"boom"})"},
    {"agent_error full",
     EventPayload::AgentError{
         .message = "boom", .detail = "d", .kind = "overloaded", .http_status = 529},
     R"({"type":"agent_error","message":"boom","detail":"d","kind":"overloaded","http_status":529})"},
    {"model_fallback minimal",
     EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "session"},
     R"({"type":"model_fallback","from":"a","to":"b","scope":"session"})"},
    {"model_fallback full",
     EventPayload::ModelFallback{.from = "a",
                                 .to = "b",
                                 .scope = "turn",
                                 .reason = "cyber",
                                 .explanation = "e",
                                 .retracted = {"msg_1", "msg_2"}},
     R"({"type":"model_fallback","from":"a","to":"b","scope":"turn","reason":"cyber","explanation":"e","retracted":["msg_1","msg_2"]})"},
    {"assistant_message minimal", EventPayload::AssistantMessage{.message_id = "m1"},
     R"({"type":"assistant_message","message_id":"m1","model":"","content":null})"},
    {"assistant_message full",
     EventPayload::AssistantMessage{
         .message_id = "m1",
         .model = "opus",
         .content =
             json::array({{{"type", "tool_use"}, {"id", "t1"}, {"input", {{"z", 1}, {"a", 2}}}}}),
         .stop_reason = "tool_use"},
     R"({"type":"assistant_message","message_id":"m1","model":"opus","content":[{"id":"t1","input":{"a":2,"z":1},"type":"tool_use"}],"stop_reason":"tool_use"})"},
    {"tool_result minimal", EventPayload::ToolResult{.tool_use_id = "t1"},
     R"({"type":"tool_result","tool_use_id":"t1","name":"","output":"","is_error":false})"},
    {"tool_result full",
     EventPayload::ToolResult{.tool_use_id = "t1",
                              .name = "Read",
                              .output = "line\n",
                              .is_error = true,
                              .result = json{{"filePath", "/a"}}},
     R"({"type":"tool_result","tool_use_id":"t1","name":"Read","output":"line\n","is_error":true,"result":{"filePath":"/a"}})"},
    {"media minimal",
     EventPayload::Media{
         .tool_use_id = "t1", .blob = "b.png", .mime = "image/png", .size_bytes = 3},
     R"({"type":"media","tool_use_id":"t1","blob":"b.png","mime":"image/png","size_bytes":3})"},
    {"media full",
     EventPayload::Media{.tool_use_id = "t1",
                         .path = "/w/a.md",
                         .blob = "b.md",
                         .mime = "text/markdown",
                         .size_bytes = 18446744073709551615u,
                         .title = "Notes",
                         .caption = "c"},
     R"({"type":"media","tool_use_id":"t1","path":"/w/a.md","blob":"b.md","mime":"text/markdown","size_bytes":18446744073709551615,"title":"Notes","caption":"c"})"},
    {"turn_completed minimal", EventPayload::TurnCompleted{.subtype = "success"},
     R"({"type":"turn_completed","subtype":"success","is_error":false})"},
    {"turn_completed full",
     EventPayload::TurnCompleted{.subtype = "error_during_execution",
                                 .is_error = true,
                                 .cost_usd = 0.0125,
                                 .duration_ms = 1500,
                                 .usage = json{{"output_tokens", 5}, {"input_tokens", 7}}},
     R"({"type":"turn_completed","subtype":"error_during_execution","is_error":true,"cost_usd":0.0125,"duration_ms":1500.0,"usage":{"input_tokens":7,"output_tokens":5}})"},
    {"compacted minimal", EventPayload::Compacted{.trigger = "manual"},
     R"({"type":"compacted","trigger":"manual"})"},
    {"compacted full",
     EventPayload::Compacted{.trigger = "auto", .pre_tokens = 120000, .summary = "so far"},
     R"({"type":"compacted","trigger":"auto","pre_tokens":120000,"summary":"so far"})"},
    {"interrupted", EventPayload::Interrupted{}, R"({"type":"interrupted"})"},
    {"task_started minimal", EventPayload::TaskStarted{.task_id = "k"},
     R"({"type":"task_started","task_id":"k"})"},
    {"task_started full",
     EventPayload::TaskStarted{.task_id = "k",
                               .tool_use_id = "t",
                               .description = "d",
                               .subagent_type = "general",
                               .task_type = "local_agent",
                               .prompt = "p"},
     R"({"type":"task_started","task_id":"k","tool_use_id":"t","description":"d","subagent_type":"general","task_type":"local_agent","prompt":"p"})"},
    {"task_updated minimal", EventPayload::TaskUpdated{.task_id = "k"},
     R"({"type":"task_updated","task_id":"k"})"},
    {"task_updated full",
     EventPayload::TaskUpdated{.task_id = "k", .patch = json{{"b", 1}, {"a", nullptr}}},
     R"({"type":"task_updated","task_id":"k","patch":{"a":null,"b":1}})"},
    {"task_notification minimal", EventPayload::TaskNotification{.task_id = "k"},
     R"({"type":"task_notification","task_id":"k"})"},
    {"task_notification full",
     EventPayload::TaskNotification{.task_id = "k",
                                    .tool_use_id = "t",
                                    .status = "stopped",
                                    .summary = "s",
                                    .output_file = "/tmp/o",
                                    .usage = json{{"total_tokens", 3}}},
     R"({"type":"task_notification","task_id":"k","tool_use_id":"t","status":"stopped","summary":"s","output_file":"/tmp/o","usage":{"total_tokens":3}})"},
    {"approval_requested minimal",
     EventPayload::ApprovalRequested{.request_id = "r", .tool_name = "Bash"},
     R"({"type":"approval_requested","request_id":"r","tool_name":"Bash","input":null})"},
    {"approval_requested full",
     EventPayload::ApprovalRequested{.request_id = "r",
                                     .tool_name = "Bash",
                                     .tool_use_id = "t",
                                     .agent_id = "a",
                                     .input = json{{"command", "ls"}},
                                     .display_name = "ls",
                                     .description = "why",
                                     .permission_suggestions = json::array(),
                                     .requires_user_interaction = false},
     R"({"type":"approval_requested","request_id":"r","tool_name":"Bash","tool_use_id":"t","agent_id":"a","input":{"command":"ls"},"display_name":"ls","description":"why","permission_suggestions":[],"requires_user_interaction":false})"},
    {"approval_decided minimal",
     EventPayload::ApprovalDecided{.request_id = "r", .behavior = "allow"},
     R"({"type":"approval_decided","request_id":"r","behavior":"allow"})"},
    {"approval_decided full",
     EventPayload::ApprovalDecided{
         .request_id = "r", .behavior = "deny", .decider = "ann", .message = "not now"},
     R"({"type":"approval_decided","request_id":"r","behavior":"deny","decider":"ann","message":"not now"})"},
    {"approval_withdrawn",
     EventPayload::ApprovalWithdrawn{.request_id = "r", .reason = "the agent process stopped"},
     R"({"type":"approval_withdrawn","request_id":"r","reason":"the agent process stopped"})"},
    {"settings_changed minimal", EventPayload::SettingsChanged{.field = "mcp_servers"},
     R"({"type":"settings_changed","field":"mcp_servers"})"},
    {"settings_changed full",
     EventPayload::SettingsChanged{.field = "skip_permissions", .from = "false", .to = "true"},
     R"({"type":"settings_changed","field":"skip_permissions","from":"false","to":"true"})"},
    {"restarted minimal", EventPayload::Restarted{}, R"({"type":"restarted"})"},
    {"restarted full", EventPayload::Restarted{.cut = {"turn active", "unanswered approvals"}},
     R"({"type":"restarted","cut":["turn active","unanswered approvals"]})"},
    {"rollback minimal", EventPayload::Rollback{.to_seq = 17},
     R"({"type":"rollback","to_seq":17})"},
    {"rollback full", EventPayload::Rollback{.to_seq = -3, .claude_anchor = "uuid-1"},
     R"({"type":"rollback","to_seq":-3,"claude_anchor":"uuid-1"})"},
};

// Top-level members come out in field order with "type" first. Keys inside JSON-valued fields such
// as content, input, usage and patch come out sorted, as the golden texts show. Required fields
// are always written, so an unset model appears as "" and unset content as null. Optional fields
// are written only when set.
TEST(WritePayload, GoldenTextOfEveryVariant) {
  // Collects the tag of every golden payload, so that with the size check below each tag in
  // kPayloadTags is shown to have an entry in the table.
  std::set<std::string_view> tags;
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.name);
    // The comparison is byte for byte. A double such as duration_ms 1500 must appear as 1500.0,
    // and a media size equal to the largest 64-bit unsigned value must appear as a plain integer,
    // so any change in number formatting or member order fails here.
    EXPECT_EQ(payload_text(g.payload), g.text);
    tags.insert(g.payload.tag());
  }
  // A new variant without a golden entry leaves the set one short and fails this check.
  EXPECT_EQ(tags.size(), kPayloadTags.size());
}

// Every golden text must read back into a payload equal to the one it was written from. This holds
// both when parsing the text and when converting through the in-memory JSON value, so the writer
// and both readers agree on each field.
TEST(WritePayload, ReadsBackFromTextAndFromValue) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.name);
    auto from_text = read_payload(g.text);
    // ASSERT rather than EXPECT, so value() is never reached on a failed result.
    ASSERT_FALSE(from_text.has_error()) << from_text.error().display();
    EXPECT_EQ(from_text.value(), g.payload);

    auto from_value = payload_from_value(payload_value(g.payload));
    ASSERT_FALSE(from_value.has_error()) << from_value.error().display();
    EXPECT_EQ(from_value.value(), g.payload);
  }
}

// Cases where the text form cannot simply mirror the payload: non-finite doubles, very large and
// negative-zero doubles, JSON-valued fields holding null, control bytes, and optional strings that
// are present but empty.
TEST(WritePayload, NullsAndNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    EventPayload payload;
    const char* text;
  } cases[] = {
      {"non-finite doubles are null",
       EventPayload::TurnCompleted{
           .subtype = "s", .cost_usd = nan, .duration_ms = std::numeric_limits<double>::infinity()},
       R"({"type":"turn_completed","subtype":"s","is_error":false,"cost_usd":null,"duration_ms":null})"},
      {"large double in exponent form",
       EventPayload::TurnCompleted{.subtype = "s", .cost_usd = 1e16},
       R"({"type":"turn_completed","subtype":"s","is_error":false,"cost_usd":1e+16})"},
      {"negative zero", EventPayload::TurnCompleted{.subtype = "s", .duration_ms = -0.0},
       R"({"type":"turn_completed","subtype":"s","is_error":false,"duration_ms":-0.0})"},
      {"optional JSON value holding null is present",
       EventPayload::ToolResult{.tool_use_id = "t", .result = json(nullptr)},
       R"({"type":"tool_result","tool_use_id":"t","name":"","output":"","is_error":false,"result":null})"},
      {"escapes", EventPayload::AgentError{.message = std::string("\t\"\x01\xc3\xa9/\x7f\\")},
       "{\"type\":\"agent_error\",\"message\":\"\\t\\\"\\u0001\xc3\xa9/\x7f\\\\\"}"},
      {"empty author is written", EventPayload::UserMessage{.content = nullptr, .author = ""},
       R"({"type":"user_message","content":null,"author":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A double of 1e16 is written in exponent form as 1e+16, and negative zero keeps its sign as
    // -0.0.
    EXPECT_EQ(payload_text(c.payload), c.text);
  }

  // What cannot be held in the text reads back as absent.
  auto nan_back = read_payload(payload_text(cases[0].payload));
  // cases[0] wrote NaN and infinity as null. A null number reads back as an unset optional, so the
  // result is the payload with both doubles absent rather than the original.
  ASSERT_FALSE(nan_back.has_error());
  EXPECT_EQ(nan_back.value(), EventPayload(EventPayload::TurnCompleted{.subtype = "s"}));
  // cases[3] had result set to a JSON null. The written "result":null reads back as no result at
  // all, although PayloadEquality shows these two payloads compare unequal.
  auto null_back = read_payload(payload_text(cases[3].payload));
  ASSERT_FALSE(null_back.has_error());
  EXPECT_EQ(null_back.value(), EventPayload(EventPayload::ToolResult{.tool_use_id = "t"}));
}

// The reader ignores a member it does not know ("extra") and one that belongs to another variant
// ("patch" is not a task_started field). The writer puts the rest back in field order, so neither
// survives a read and rewrite.
TEST(WritePayload, ForeignMembersAndKeyOrderDoNotSurvive) {
  auto read = read_payload(
      R"({"prompt":"p","task_id":"k","extra":1,"type":"task_started","tool_use_id":"t","patch":{"z":1,"a":2}})");
  ASSERT_FALSE(read.has_error()) << read.error().display();
  EXPECT_EQ(payload_text(read.value()),
            R"({"type":"task_started","task_id":"k","tool_use_id":"t","prompt":"p"})");
}

// A main-stream event, whose stream is unset, still writes "stream":null. Members come in the
// order seq, stream, created_at, payload.
TEST(WriteEvent, StreamIsAlwaysWritten) {
  const LogEvent main{.seq = 42,
                      .created_at = "2026-01-05T09:30:12.345+00:00",
                      .payload = EventPayload::Interrupted{}};
  const LogEvent side{.seq = 43,
                      .stream = "toolu_1",
                      .created_at = "2026-01-05T09:30:13Z",
                      .payload = EventPayload::Rollback{.to_seq = 17}};
  std::string text;
  write_event(text, main);
  EXPECT_EQ(
      text,
      R"({"seq":42,"stream":null,"created_at":"2026-01-05T09:30:12.345+00:00","payload":{"type":"interrupted"}})");

  text.clear();
  // write_events joins the events into one JSON array, with commas and no whitespace.
  write_events(text, std::vector<LogEvent>{main, side});
  EXPECT_EQ(
      text,
      R"([{"seq":42,"stream":null,"created_at":"2026-01-05T09:30:12.345+00:00","payload":{"type":"interrupted"}},)"
      R"({"seq":43,"stream":"toolu_1","created_at":"2026-01-05T09:30:13Z","payload":{"type":"rollback","to_seq":17}}])");

  text.clear();
  // An empty list gives "[]", not an empty string.
  write_events(text, {});
  EXPECT_EQ(text, "[]");
}

// Each golden payload is wrapped in an event on a side stream and round-tripped through
// event_value and event_from_value. The whole event, stream included, must compare equal.
TEST(WriteEvent, ValueReadsBackAsTheSameEvent) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(g.name);
    const LogEvent event{.seq = 9, .stream = "toolu_9", .created_at = "t", .payload = g.payload};
    const json value = event_value(event);
    EXPECT_TRUE(value.contains("stream"));
    auto back = event_from_value(value);
    ASSERT_FALSE(back.has_error()) << back.error().display();
    EXPECT_EQ(back.value(), event);
  }
  // An unset stream gives a present member holding null, matching the text form.
  const json main = event_value(LogEvent{.seq = 1, .payload = EventPayload::Interrupted{}});
  EXPECT_TRUE(main.at("stream").is_null());
}

// A content value that opens `levels` levels of arrays.
json nested(int levels) {
  // The starting empty array is the first level, and each loop pass wraps it once more. So
  // nested(3) is [[[]]], and nested(1), nested(0) or a negative count all give a single [].
  json value = json::array();
  for (int i = 1; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

// payload_text_for_store refuses payloads nested deeper than read_payload accepts. The limit is
// 127 levels counting the payload object, so content of nested(126) gives 1 + 126 = 127 and is
// stored and read back.
TEST(PayloadTextForStore, RefusesWhatTheReaderCouldNotReadBack) {
  // The payload object is the first level: its values may open 126 more.
  const EventPayload deepest = EventPayload::UserMessage{.content = nested(126)};
  auto stored = payload_text_for_store(deepest);
  ASSERT_FALSE(stored.has_error()) << stored.error().full();
  auto back = read_payload(stored.value());
  ASSERT_FALSE(back.has_error()) << back.error().display();
  EXPECT_EQ(back.value(), deepest);

  // Each entry exceeds 127 levels. Content of nested(127) gives 128, and a patch object holding
  // nested(126) gives 1 + 1 + 126 = 128. The nested(100000) input goes far beyond the limit and
  // must fail the same way.
  const EventPayload too_deep[] = {
      EventPayload::UserMessage{.content = nested(127)},
      EventPayload::TaskUpdated{.task_id = "k", .patch = json{{"a", nested(126)}}},
      EventPayload::ApprovalRequested{.request_id = "r", .tool_name = "t", .input = nested(100000)},
  };
  for (const auto& payload : too_deep) {
    SCOPED_TRACE(payload.tag());
    auto refused = payload_text_for_store(payload);
    ASSERT_TRUE(refused.has_error());
    // The store gives one fixed message whichever field is too deep.
    EXPECT_EQ(refused.error().message(), "failed to serialize payload");
  }
  // What the store refuses is exactly what the reader refuses.
  auto unreadable = read_payload(payload_text(too_deep[0]));
  ASSERT_TRUE(unreadable.has_error());
  EXPECT_EQ(unreadable.error().message, "recursion limit exceeded");
}

TEST(PayloadEquality, FieldByFieldWithStrictJson) {
  EXPECT_EQ(EventPayload(EventPayload::Rollback{.to_seq = 1}),
            EventPayload(EventPayload::Rollback{.to_seq = 1}));
  EXPECT_NE(EventPayload(EventPayload::Rollback{.to_seq = 1}),
            EventPayload(EventPayload::Rollback{.to_seq = 1, .claude_anchor = ""}));
  EXPECT_NE(EventPayload(EventPayload::Restarted{}), EventPayload(EventPayload::Interrupted{}));
  EXPECT_NE(EventPayload(EventPayload::UserMessage{.content = 1}),
            EventPayload(EventPayload::UserMessage{.content = 1.0}));
  EXPECT_NE(EventPayload(EventPayload::ToolResult{.result = nullptr}),
            EventPayload(EventPayload::ToolResult{}));
  const EventPayload::SessionInit init{
      .claude_session_id = "s", .model = "m", .cwd = "/", .tools = {"A"}};
  auto other = init;
  EXPECT_EQ(init, other);
  // Appending one element to a copied vector field is enough to make the copies unequal.
  other.tools.push_back("B");
  EXPECT_NE(init, other);
}

}  // namespace
}  // namespace session_log
