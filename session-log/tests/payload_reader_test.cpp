/*
 * Pins down how stored event payloads are decoded, down to the exact error text. read_payload
 * takes a whole text or a support::json::Reader at a value; payload_from_value, event_from_value
 * and crons_from_value take an already parsed nlohmann::json. A payload is either an object keyed
 * by its "type" tag or an array whose first element is the tag and whose rest are the fields in
 * declaration order. Errors met while reading text end with a line and column; errors of a
 * variant's fields carry none, and the value-based functions give none.
 */
#include "session-log/payload_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "session-log/tests/event_printers.hpp"
#include "support/json/reader.hpp"

namespace session_log {
namespace {

using nlohmann::json;

// The twenty tags in the order an unknown-variant error lists them; matching is case-sensitive, so
// Interrupted or Rollback with a capital is unknown.
constexpr const char* kAllTags =
    "`session_init`, `user_message`, `message_failed`, `agent_error`, `model_fallback`, "
    "`assistant_message`, `tool_result`, `media`, `turn_completed`, `compacted`, `interrupted`, "
    "`task_started`, `task_updated`, `task_notification`, `approval_requested`, "
    "`approval_decided`, `approval_withdrawn`, `settings_changed`, `restarted`, `rollback`";

// `levels` arrays nested in one another.
std::string nested_arrays(int levels) {
  // For example nested_arrays(2) is "[[]]"; as the content of a user_message object, n arrays make
  // n + 1 open containers, which the nesting cases use to sit just under and just over the limit.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// One text that read_payload must refuse, and the display() string it must give.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;  // the display text, position suffix included
};

// Columns are 1-based and name where reading stopped: in {"type":7} the 7 is column 9; an empty
// text read nothing, so column 0; "{\"to_seq\":1}" is 12 characters and fails at its closing
// brace, column 12. A repeated type key fails at the colon after it, column 29, before its value
// is read, so the malformed [} never matters. In the nesting case the 127th bracket, at column
// 160, opens the 128th container.
TEST(ReadPayload, ErrorsCarryTheirExactText) {
  // In array form, a too-short error gives the index, after the tag, of the first missing required
  // field: in ["media","t1"] the optional after tool_use_id may be absent, so the required blob at
  // index 2 is missing and the error says length 2. A too-long error gives the count of elements
  // after the tag, e.g. 3 for ["rollback",17,"a","b"].
  const ErrorCase cases[] = {
      // The envelope: what the reader meets while reading the text carries a position.
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"not a value", "}", "expected value at line 1 column 1"},
      {"missing tag", "{}", "missing field `type` at line 1 column 2"},
      {"missing tag after members", "{\"to_seq\":1}", "missing field `type` at line 1 column 12"},
      {"empty array", "[]", "missing field `type` at line 1 column 2"},
      {"unknown tag lists all twenty", R"({"type":"Interrupted"})",
       std::string("unknown variant `Interrupted`, expected one of ") + kAllTags +
           " at line 1 column 9"},
      {"tag not a string", R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"array tag not a string", "[null]",
       "invalid type: null, expected variant identifier at line 1 column 2"},
      {"duplicate tag", R"({"type":"interrupted","type":"interrupted"})",
       "duplicate field `type` at line 1 column 29"},
      {"duplicate tag whatever its value", R"({"type":"interrupted","type":[})",
       "duplicate field `type` at line 1 column 29"},
      {"string payload", R"("interrupted")",
       "invalid type: string \"interrupted\", expected internally tagged enum EventPayload at line "
       "1 column 1"},
      {"null payload", " null",
       "invalid type: null, expected internally tagged enum EventPayload at line 1 column 2"},
      {"number payload", "17",
       "invalid type: integer `17`, expected internally tagged enum EventPayload at line 1 column "
       "1"},
      {"trailing characters", "{\"type\":\"interrupted\"} x",
       "trailing characters at line 1 column 24"},
      {"unknown tag before a syntax error", R"({"type":"nope",)",
       std::string("unknown variant `nope`, expected one of ") + kAllTags + " at line 1 column 9"},

      // The body: errors of a variant's fields carry no position.
      {"array form too short", R"(["rollback"])",
       "invalid length 0, expected struct variant EventPayload::Rollback with 2 elements"},
      {"array form too long", R"(["rollback",17,"a","b"])",
       "invalid length 3, expected 2 elements in sequence"},
      {"no fields, one element", R"(["interrupted",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"one field, two elements", R"(["restarted",[],1])",
       "invalid length 2, expected 1 element in sequence"},
      {"optional between required", R"(["media","t1"])",
       "invalid length 2, expected struct variant EventPayload::Media with 7 elements"},
      {"required input after optionals", R"(["approval_requested","r","Bash",null])",
       "invalid length 4, expected struct variant EventPayload::ApprovalRequested with 9 elements"},
      {"approval request, tag alone", R"(["approval_requested"])",
       "invalid length 0, expected struct variant EventPayload::ApprovalRequested with 9 elements"},
      {"approval request, one value", R"(["approval_requested","r"])",
       "invalid length 1, expected struct variant EventPayload::ApprovalRequested with 9 elements"},
      {"withdrawal with one value", R"(["approval_withdrawn","r"])",
       "invalid length 1, expected struct variant EventPayload::ApprovalWithdrawn with 2 elements"},
      {"turn completed with one value", R"(["turn_completed","success"])",
       "invalid length 1, expected struct variant EventPayload::TurnCompleted with 5 elements"},
      {"message failed with one value", R"(["message_failed",7])",
       "invalid length 1, expected struct variant EventPayload::MessageFailed with 2 elements"},
      {"user message too long", R"(["user_message","a",null,[],false,1])",
       "invalid length 5, expected 4 elements in sequence"},
      {"missing required field", R"({"type":"session_init","claude_session_id":"s","cwd":"/"})",
       "missing field `model`"},
      {"first missing in declaration order", R"({"type":"message_failed"})",
       "missing field `message_seq`"},
      {"keys match case-sensitively",
       R"({"type":"session_init","claude_session_id":"s","Model":"m","cwd":"/","tools":[]})",
       "missing field `model`"},
      {"is_error has no default",
       R"({"type":"tool_result","tool_use_id":"t","name":"","output":""})",
       "missing field `is_error`"},
      {"approval request names tool_name before input",
       R"({"type":"approval_requested","request_id":"r"})", "missing field `tool_name`"},
      {"duplicate field", R"({"type":"message_failed","message_seq":1,"reason":"a","reason":"a"})",
       "duplicate field `reason`"},
      {"duplicate after null", R"({"type":"user_message","content":1,"author":null,"author":"x"})",
       "duplicate field `author`"},
      {"duplicate optional double after null",
       R"({"type":"turn_completed","subtype":"s","is_error":false,"cost_usd":null,"cost_usd":2})",
       "duplicate field `cost_usd`"},
      {"bad value before a missing field", R"({"type":"task_started","description":5})",
       "invalid type: integer `5`, expected a string"},

      // Kinds and their edges.
      {"required text null", R"({"type":"message_failed","message_seq":1,"reason":null})",
       "invalid type: null, expected a string"},
      {"i64 given a double", R"({"type":"rollback","to_seq":5.0})",
       "invalid type: floating point `5.0`, expected i64"},
      {"i64 given an exponent", R"({"type":"message_failed","message_seq":7e0,"reason":""})",
       "invalid type: floating point `7.0`, expected i64"},
      {"i64 above its range", R"({"type":"rollback","to_seq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 given a string", R"({"type":"message_failed","message_seq":"5","reason":""})",
       "invalid type: string \"5\", expected i64"},
      {"u64 negative",
       R"({"type":"media","tool_use_id":"t","blob":"b","mime":"m","size_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"u64 with a fraction", R"({"type":"compacted","trigger":"auto","pre_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"u16 above its range", R"({"type":"agent_error","message":"m","http_status":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"u16 negative", R"({"type":"agent_error","message":"m","http_status":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"u16 with a fraction", R"({"type":"agent_error","message":"m","http_status":404.0})",
       "invalid type: floating point `404.0`, expected u16"},
      {"f64 given a string",
       R"({"type":"turn_completed","subtype":"s","is_error":false,"cost_usd":"0.5"})",
       "invalid type: string \"0.5\", expected f64"},
      {"flag given a number",
       R"({"type":"tool_result","tool_use_id":"t","name":"","output":"","is_error":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"required flag null", R"({"type":"turn_completed","subtype":"s","is_error":null})",
       "invalid type: null, expected a boolean"},
      {"defaulted flag null", R"({"type":"user_message","content":"hi","mid_turn":null})",
       "invalid type: null, expected a boolean"},
      {"defaulted list null", R"({"type":"restarted","cut":null})",
       "invalid type: null, expected a sequence"},
      {"required list null",
       R"({"type":"session_init","claude_session_id":"s","model":"m","cwd":"/","tools":null})",
       "invalid type: null, expected a sequence"},
      {"list element not a string", R"({"type":"restarted","cut":["turn active",1]})",
       "invalid type: integer `1`, expected a string"},
      {"retracted element null",
       R"({"type":"model_fallback","from":"a","to":"b","scope":"s","retracted":["m",null]})",
       "invalid type: null, expected a string"},
      {"optional text given a number", R"({"type":"settings_changed","field":"model","from":5})",
       "invalid type: integer `5`, expected a string"},
      {"optional flag given a string",
       R"({"type":"approval_requested","request_id":"r","tool_name":"t","input":{},"requires_user_interaction":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"upload not a record", R"({"type":"user_message","content":"","uploads":["x"]})",
       "invalid type: string \"x\", expected struct UserUpload"},
      {"upload without path",
       R"({"type":"user_message","content":"","uploads":[{"blob":"b","filename":"f","mime":"m","size_bytes":1}]})",
       "missing field `path`"},
      {"upload array too short", R"({"type":"user_message","content":"","uploads":[["b","f"]]})",
       "invalid length 2, expected struct UserUpload with 5 elements"},
      {"upload array too long",
       R"({"type":"user_message","content":"","uploads":[["b","f","m",1,"p",0]]})",
       "invalid length 6, expected 5 elements in sequence"},

      // Order: the whole value is read before any field is decoded, and
      // trailing characters are checked last.
      {"syntax error after a wrongly typed field", R"({"type":"rollback","to_seq":"x","a":[1,})",
       "expected value at line 1 column 40"},
      {"trailing characters after failing fields", "{\"type\":\"rollback\"} x",
       "missing field `to_seq`"},
      {"nesting limit", R"({"type":"user_message","content":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column 160"},
  };
  // Wrong values are reported before missing fields, even ones declared earlier: task_started
  // lacks task_id, yet its integer description is what fails. Null is a wrong value for required
  // and defaulted fields alike; only optional fields take null as absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unknown tag fails as soon as it is read, so {"type":"nope", fails at column 9 before the
    // cut-off text is met, while a field error still wins over trailing characters.
    auto result = read_payload(c.text);
    // Printing the decoded payload shows what was accepted where an error was expected.
    ASSERT_TRUE(result.has_error()) << payload_text(result.value());
    // The whole display string is compared, so a change to any word or column fails the case.
    EXPECT_EQ(result.error().display(), c.error);
  }
}

// Fields left out of expected keep their defaults, which the accepted text must also give.
struct ReadCase {
  const char* name;
  std::string text;
  EventPayload expected;
};

// Absent fields take their defaults, but an explicit null means absent only for optional fields: a
// null optional JSON value is absent while false stays a value, and a required JSON value keeps
// null. Integers fill a double field (3 becomes 3.0), the full u64 and i64 ranges are kept, and
// unknown keys, even repeated or differing from a field only in case, are skipped.
TEST(ReadPayload, AcceptedForms) {
  // Shared by the object case with null path and title and the array case with null in the
  // optional slot after tool_use_id; both decode those fields as absent.
  const EventPayload media =
      EventPayload::Media{.tool_use_id = "t", .blob = "b", .mime = "image/png", .size_bytes = 10};
  // In array form a null element fills an optional field's slot, and trailing elements may be left
  // off when their fields are optional or defaulted, as restarted alone shows.
  const ReadCase cases[] = {
      {"tag alone", R"({"type":"interrupted"})", EventPayload::Interrupted{}},
      {"tag after a foreign member", R"({"note":[1,2],"type":"interrupted"})",
       EventPayload::Interrupted{}},
      {"foreign keys skipped, even repeated",
       R"({"x":1,"type":"rollback","x":{"a":[]},"to_seq":3,"To_seq":"no"})",
       EventPayload::Rollback{.to_seq = 3}},
      {"whitespace around", " \t\r\n{ \"type\" : \"rollback\" , \"to_seq\" : -3 }\n ",
       EventPayload::Rollback{.to_seq = -3}},
      {"tag key with an escape", R"({"\u0074ype":"rollback","to_\u0073eq":1})",
       EventPayload::Rollback{.to_seq = 1}},
      {"array form", R"(["rollback",17])", EventPayload::Rollback{.to_seq = 17}},
      {"array form, optional left off", R"(["task_started","t",null,"d"])",
       EventPayload::TaskStarted{.task_id = "t", .description = "d"}},
      {"array form, optional between required", R"(["media","t",null,"b","image/png",10])", media},
      {"array form, defaulted left off", R"(["restarted"])", EventPayload::Restarted{}},
      {"array form, approval with null optionals", R"(["approval_requested","r","t",null,null,{}])",
       EventPayload::ApprovalRequested{
           .request_id = "r", .tool_name = "t", .input = json::object()}},
      {"optional null is absent",
       R"({"type":"media","tool_use_id":"t","path":null,"blob":"b","mime":"image/png","size_bytes":10,"title":null})",
       media},
      {"optional JSON value null is absent",
       R"({"type":"tool_result","tool_use_id":"t","name":"n","output":"o","is_error":false,"result":null})",
       EventPayload::ToolResult{.tool_use_id = "t", .name = "n", .output = "o"}},
      {"optional JSON value false is present",
       R"({"type":"tool_result","tool_use_id":"t","name":"","output":"","is_error":true,"result":false})",
       EventPayload::ToolResult{.tool_use_id = "t", .is_error = true, .result = json(false)}},
      {"required JSON value null is a value",
       R"({"type":"approval_requested","request_id":"r","tool_name":"t","input":null})",
       EventPayload::ApprovalRequested{.request_id = "r", .tool_name = "t", .input = nullptr}},
      {"integer read as a double",
       R"({"type":"turn_completed","subtype":"s","is_error":false,"cost_usd":3})",
       EventPayload::TurnCompleted{.subtype = "s", .cost_usd = 3.0}},
      {"integer edges",
       R"({"type":"compacted","trigger":"auto","pre_tokens":18446744073709551615})",
       EventPayload::Compacted{.trigger = "auto", .pre_tokens = 18446744073709551615u}},
      {"i64 minimum", R"({"type":"message_failed","message_seq":-9223372036854775808,"reason":""})",
       EventPayload::MessageFailed{.message_seq = INT64_MIN}},
      {"u16 maximum", R"({"type":"agent_error","message":"m","http_status":65535})",
       EventPayload::AgentError{.message = "m", .http_status = 65535}},
      {"empty lists",
       R"({"type":"session_init","claude_session_id":"s","model":"m","cwd":"/","tools":[]})",
       EventPayload::SessionInit{.claude_session_id = "s", .model = "m", .cwd = "/"}},
      {"upload in array form",
       R"({"type":"user_message","content":"hi","uploads":[["b","f.png","image/png",3,"/u/f.png"]]})",
       EventPayload::UserMessage{.content = "hi",
                                 .uploads = {{.blob = "b",
                                              .filename = "f.png",
                                              .mime = "image/png",
                                              .size_bytes = 3,
                                              .path = "/u/f.png"}}}},
      {"nesting at the limit", R"({"type":"user_message","content":)" + nested_arrays(126) + "}",
       EventPayload::UserMessage{.content = json::parse(nested_arrays(126))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_payload(c.text);
    ASSERT_FALSE(result.has_error()) << result.error().display();
    EXPECT_EQ(result.value(), c.expected);
  }
}

// What a reading gives: the payload written back, or the error.
std::string outcome_text(const DecodeResult<EventPayload>& result) {
  // One string per outcome lets the text path and the reader path be compared with a single
  // EXPECT_EQ, whether they succeed or fail.
  return result ? payload_text(result.value()) : result.error().display();
}

// A stored text is decoded from its whole tree, with the stepwise walk of a
// reader as the fallback that finds the errors. Both give one outcome.
TEST(ReadPayload, TextAndReaderGiveOneOutcome) {
  // The written-back form leaves out absent optionals (stop_reason null disappears) and unknown
  // keys, keeps the last value of a key repeated inside a free-form value, sorts object members by
  // key, and writes an upload given as an array as an object.
  const struct {
    const char* name;
    const char* tag;
    const char* members;
    std::string expected;  // the payload written back, or the error
  } cases[] = {
      {"free-form value with repeated keys", "assistant_message",
       R"("message_id":"m","model":"x","content":[{"k":1,"k":{"n":-2}},"t",1.0],"stop_reason":null)",
       R"({"type":"assistant_message","message_id":"m","model":"x","content":[{"k":{"n":-2}},"t",1.0]})"},
      {"unknown keys, repeated", "tool_result",
       R"("x":1,"tool_use_id":"t","name":"n","x":[],"output":"o","is_error":false,"result":{"b":1,"a":2})",
       R"({"type":"tool_result","tool_use_id":"t","name":"n","output":"o","is_error":false,"result":{"a":2,"b":1}})"},
      {"lists and records", "user_message",
       R"("content":"hi","uploads":[["b","f","m",3,"p"]],"mid_turn":true)",
       R"({"type":"user_message","content":"hi","uploads":[{"blob":"b","filename":"f","mime":"m","size_bytes":3,"path":"p"}],"mid_turn":true})"},
      {"repeated field", "approval_decided",
       R"("request_id":"r","behavior":"allow","request_id":"r")", "duplicate field `request_id`"},
      {"wrong kind", "turn_completed", R"("subtype":"s","is_error":"no")",
       "invalid type: string \"no\", expected a boolean"},
      {"first failure wins", "compacted", R"("trigger":1,"pre_tokens":-1)",
       "invalid type: integer `1`, expected a string"},
      {"missing after the rest", "media", R"("blob":"b","mime":"m","size_bytes":1)",
       "missing field `tool_use_id`"},
  };
  // Each case runs four ways, tag first or tag last, each through the whole text and through a
  // Reader, and all four must give one outcome, so the tag's place changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tag member alone, e.g. "type":"media", ready to be joined before or after the members.
    const std::string tag = std::string(R"("type":")") + c.tag + "\"";
    for (const std::string& text : {"{" + tag + "," + c.members + "}",
                                    "{" + std::string(c.members) + "," + tag + "}"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(outcome_text(read_payload(text)), c.expected);
      support::json::Reader reader(text);
      auto stepwise = read_payload(reader);
      // finish() runs only when the stepwise read succeeded; read_payload(reader) stops at the end
      // of the value, so checking for trailing text is left to the caller.
      ASSERT_TRUE(!stepwise || reader.finish());
      EXPECT_EQ(outcome_text(stepwise), c.expected);
    }
  }
}

// Integers that fit neither i64 nor u64 are read as floating point, so they fail as a wrong type,
// not an out-of-range value: -9223372036854775809 is one below i64's minimum, 18446744073709551616
// one above u64's maximum.
TEST(ReadPayload, IntegersBeyondSixtyFourBitsAreDoubles) {
  for (const char* text :
       {R"({"type":"rollback","to_seq":-9223372036854775809})",
        R"({"type":"compacted","trigger":"t","pre_tokens":18446744073709551616})"}) {
    SCOPED_TRACE(text);
    auto result = read_payload(text);
    ASSERT_TRUE(result.has_error());
    // Only the start is checked; the floating rendering of such a number is not pinned here.
    EXPECT_TRUE(result.error().message.starts_with("invalid type: floating point `"))
        << result.error().message;
  }
}

// Inside a free-form JSON field numbers keep the class the text gave: 1 is unsigned, -1 signed,
// and both 1.0 and -0 are floating point.
TEST(ReadPayload, KeepsNumberClassesInsideJsonValues) {
  auto result = read_payload(R"({"type":"task_updated","task_id":"t","patch":[1,-1,1.0,-0]})");
  ASSERT_FALSE(result.has_error()) << result.error().display();
  // The read above succeeded with a task_updated tag and a patch given, so both dereferences find
  // a value.
  const nlohmann::json& patch = *result.value().get_if<EventPayload::TaskUpdated>()->patch;
  EXPECT_TRUE(patch[0].is_number_unsigned());
  EXPECT_TRUE(patch[1].is_number_integer() && !patch[1].is_number_unsigned());
  EXPECT_TRUE(patch[2].is_number_float());
  EXPECT_TRUE(patch[3].is_number_float());
}

// read_payload(reader) consumes one value and leaves the Reader at what follows, so
// peek_value_start sees the '{' of the second object.
TEST(ReadPayload, FromAReaderStopsAfterTheValue) {
  support::json::Reader reader(R"({"type":"rollback","to_seq":2} {"next":1})");
  auto result = read_payload(reader);
  ASSERT_FALSE(result.has_error()) << result.error().display();
  EXPECT_EQ(result.value(), EventPayload(EventPayload::Rollback{.to_seq = 2}));
  EXPECT_EQ(reader.peek_value_start(), '{');
}

// Same messages as read_payload, but with no position suffix, as there is no text to point into.
TEST(ReadPayload, FromAValueHasNoPositions) {
  const struct {
    const char* name;
    json value;
    std::string error;
  } cases[] = {
      {"string", "interrupted",
       "invalid type: string \"interrupted\", expected internally tagged enum EventPayload"},
      {"null", nullptr, "invalid type: null, expected internally tagged enum EventPayload"},
      {"missing tag", json::object(), "missing field `type`"},
      {"empty array", json::array(), "missing field `type`"},
      {"tag not a string", {{"type", 7}}, "invalid type: integer `7`, expected variant identifier"},
      {"unknown tag",
       {{"type", "Rollback"}},
       std::string("unknown variant `Rollback`, expected one of ") + kAllTags},
      {"body too long", json::array({"rollback", 1, "a", 2}),
       "invalid length 3, expected 2 elements in sequence"},
      {"field",
       {{"type", "rollback"}, {"to_seq", 1.0}},
       "invalid type: floating point `1.0`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = payload_from_value(c.value);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().display(), c.error);
  }
  // With nlohmann::json's default key order to_seq comes before type, so the tag is not the first
  // member the decoder meets.
  auto ok = payload_from_value(json{{"to_seq", 4}, {"type", "rollback"}});
  ASSERT_FALSE(ok.has_error()) << ok.error().display();
  EXPECT_EQ(ok.value(), EventPayload(EventPayload::Rollback{.to_seq = 4}));
}

// A LogEvent comes from an object with seq, an optional stream, created_at and payload, or from an
// array of those four in order; stream may be null or left out of the object, and the payload may
// take either form.
TEST(EventFromValue, ObjectAndArrayForms) {
  const LogEvent expected{.seq = 1, .created_at = "t", .payload = EventPayload::Interrupted{}};
  for (const json& value : {
           json::parse(R"({"seq":1,"created_at":"t","payload":{"type":"interrupted"}})"),
           json::parse(R"({"seq":1,"stream":null,"created_at":"t","payload":["interrupted"]})"),
           json::parse(R"([1,null,"t",{"type":"interrupted"}])"),
       }) {
    SCOPED_TRACE(value.dump());
    auto result = event_from_value(value);
    ASSERT_FALSE(result.has_error()) << result.error().display();
    EXPECT_EQ(result.value(), expected);
  }
  // A non-null stream in the array's second slot becomes the event's stream.
  auto side = event_from_value(json::parse(R"([2,"toolu_1","t",["rollback",0]])"));
  ASSERT_FALSE(side.has_error()) << side.error().display();
  EXPECT_EQ(side.value().stream, "toolu_1");
}

// In array form all four elements are required, even a null stream, and an extra element fails
// with its own message instead of the payload's "elements in sequence"; a null payload fails even
// though null means absent for optional fields.
TEST(EventFromValue, Errors) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"stream element required", "[1]",
       "invalid length 1, expected struct LogEvent with 4 elements"},
      {"payload element missing", R"([1,null,"t"])",
       "invalid length 3, expected struct LogEvent with 4 elements"},
      {"too long", R"([1,null,"t",{"type":"interrupted"},5])",
       "invalid length 5, expected fewer elements in array"},
      {"payload null", R"({"seq":1,"created_at":"t","payload":null})",
       "invalid type: null, expected internally tagged enum EventPayload"},
      {"payload body too long", R"({"seq":1,"created_at":"t","payload":["interrupted",1]})",
       "invalid length 1, expected 0 elements in sequence"},
      {"seq missing", R"({"created_at":"t","payload":{"type":"interrupted"}})",
       "missing field `seq`"},
      {"not a record", R"("e")", "invalid type: string \"e\", expected struct LogEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = event_from_value(json::parse(c.value));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

// A cron is an object or an array of id, schedule, recurring and an optional prompt, and both
// forms may share one list; the result keeps array order, and an empty array gives an empty list.
TEST(CronsFromValue, ListsInArrayOrder) {
  auto result = crons_from_value(json::parse(
      R"([["c1","0 9 * * *",true],{"id":"c2","schedule":"*/5 * * * *","recurring":false,"prompt":"p"}])"));
  ASSERT_FALSE(result.has_error()) << result.error().display();
  const std::vector<SessionCron> expected = {
      {.id = "c1", .schedule = "0 9 * * *", .recurring = true},
      {.id = "c2", .schedule = "*/5 * * * *", .recurring = false, .prompt = "p"},
  };
  EXPECT_EQ(result.value(), expected);
  auto empty = crons_from_value(json::array());
  ASSERT_FALSE(empty.has_error());
  EXPECT_TRUE(empty.value().empty());
}

// recurring is required in both forms, so a two-element array fails at length 2, where recurring
// would sit; a fifth element is too many, and a null list is refused instead of read as empty.
TEST(CronsFromValue, Errors) {
  const struct {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"null", "null", "invalid type: null, expected a sequence"},
      {"missing recurring", R"([{"id":"c1","schedule":"0 9 * * *"}])", "missing field `recurring`"},
      {"too long", R"([["c1","s",true,"p",1]])",
       "invalid length 5, expected fewer elements in array"},
      {"too short", R"([["c1","s"]])",
       "invalid length 2, expected struct SessionCron with 4 elements"},
      {"element not a record", "[1]", "invalid type: integer `1`, expected struct SessionCron"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = crons_from_value(json::parse(c.value));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

}  // namespace
}  // namespace session_log
