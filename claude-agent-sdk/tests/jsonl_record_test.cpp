/*
 * Checks how JSONL transcript lines decode into a JsonlRecord: through parse_record for text and
 * record_from_value for a json value already in memory. Most checks are table-driven. Each case
 * gives a line, the RecordKind it should decode to, the uuid, parent and sidechain accessor
 * values, and an optional check of the typed record's fields. A line that breaks a typed record's
 * rules still parses, but as unknown, and it keeps the whole parsed value. Text that is not
 * exactly one JSON value, or that nests 128 levels deep, makes parse_record fail.
 */
#include "claude-agent-sdk/jsonl_record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace claude::jsonl {
namespace {

using nlohmann::json;

// The accessor results in owning form, so a case's expected values can be compared with EXPECT_EQ.
// An absent uuid or parent stays nullopt.
struct Accessors {
  std::optional<std::string> uuid;
  std::optional<std::string> parent;
  bool sidechain = false;
};

// Copies each present accessor value into a std::string and leaves absent ones as nullopt. This
// lets an unknown record and a typed record be compared through one shape.
Accessors read_accessors(const JsonlRecord& record) {
  Accessors out;
  if (auto uuid = record.uuid()) out.uuid = std::string(*uuid);
  if (auto parent = record.parent_uuid()) out.parent = std::string(*parent);
  out.sidechain = record.is_sidechain();
  return out;
}

// The depth count includes the outer object, so depth - 1 arrays are nested inside it. For
// example, depth 3 gives {"type":"user","uuid":"u","message":[[]]}, which is three levels: the
// object and two arrays. The cases use 127, which parses, and 128, which hits the reader's
// recursion limit.
std::string nested_line(int depth) {
  return R"({"type":"user","uuid":"u","message":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST(JsonlRecord, LinesDecodeToTheirKindOrUnknown) {
  // check runs only when the decoded kind equals the expected kind. A mis-decoded line therefore
  // reports a kind mismatch instead of dereferencing a typed pointer that is null.
  struct Case {
    const char* name;
    std::string line;
    RecordKind kind;
    Accessors accessors;
    std::function<void(const JsonlRecord&)> check;
  };
  // Rules the table pins down. A named field of the wrong JSON type demotes the line to unknown: a
  // numeric uuid, a string isMeta, or a string isSidechain on system. type may be a string or an
  // integer (1 gives assistant, 2 gives system, 4 gives last_prompt), but 0.0, -1, 5, null, "User"
  // or a missing type give unknown. A repeated type or named key gives unknown, and the accessors
  // then read the later value. A repeated unnamed key keeps its later value in extra.
  const Case cases[] = {
      {"user with null message", R"({"type":"user","uuid":"u1","message":null})", RecordKind::user,
       {"u1", std::nullopt, false},
       [](const JsonlRecord& r) {
         // A null message is accepted as the message value, not refused. Every optional field is
         // left unset, and no key spills into extra.
         const MessageRecord& m = *r.message();
         EXPECT_TRUE(m.message.is_null());
         EXPECT_FALSE(m.parent_uuid || m.session_id || m.timestamp || m.is_sidechain || m.cwd ||
                      m.is_meta || m.origin || m.tool_use_result || m.error);
         EXPECT_EQ(m.extra, json::object());
       }},
      {"assistant without message keeps its uuid", R"({"type":"assistant","uuid":"a1","parentUuid":"u1"})",
       RecordKind::unknown, {"a1", "u1", false},
       [](const JsonlRecord& r) { EXPECT_EQ((*r.unknown())["type"], "assistant"); }},
      {"numeric uuid", R"({"type":"user","uuid":7,"message":"hi"})", RecordKind::unknown,
       {std::nullopt, std::nullopt, false}, nullptr},
      {"isMeta as a string, sidechain still read",
       R"({"type":"user","uuid":"u","message":"m","isMeta":"true","isSidechain":true})", RecordKind::unknown,
       {"u", std::nullopt, true}, nullptr},
      {"attachment is unknown, accessors read it",
       R"({"type":"attachment","uuid":"at","parentUuid":"p","isSidechain":true,"attachment":{}})",
       RecordKind::unknown, {"at", "p", true}, nullptr},
      {"unknown with a non-boolean sidechain", R"({"type":"x","isSidechain":"yes","parentUuid":3})",
       RecordKind::unknown, {std::nullopt, std::nullopt, false}, nullptr},
      {"type as the integer 1", R"({"type":1,"uuid":"a","message":{}})", RecordKind::assistant, {"a", std::nullopt, false},
       nullptr},
      {"type as the integer 4", R"({"type":4})", RecordKind::last_prompt, {}, nullptr},
      {"type as 0.0", R"({"type":0.0,"uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false},
       nullptr},
      {"type \"User\"", R"({"type":"User","uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false},
       nullptr},
      {"type -1", R"({"type":-1,"uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false}, nullptr},
      {"type 5", R"({"type":5,"uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false}, nullptr},
      {"type null", R"({"type":null,"uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false},
       nullptr},
      {"no type", R"({"uuid":"a","message":{}})", RecordKind::unknown, {"a", std::nullopt, false}, nullptr},
      {"type given twice", R"({"type":"user","uuid":"a","message":{},"type":"user"})", RecordKind::unknown,
       {"a", std::nullopt, false}, nullptr},
      {"named key given twice", R"({"type":"user","uuid":"a","message":{},"cwd":"/a","cwd":"/b"})",
       RecordKind::unknown, {"a", std::nullopt, false},
       [](const JsonlRecord& r) { EXPECT_EQ((*r.unknown())["cwd"], "/b"); }},
      {"named key given as null then again", R"({"type":"user","uuid":"a","message":{},"parentUuid":null,"parentUuid":"p"})",
       RecordKind::unknown, {"a", "p", false}, nullptr},
      {"unnamed key given twice keeps the later value",
       R"({"type":"user","uuid":"a","message":{},"agentId":"x","agentId":"y","zeta":1})", RecordKind::user,
       {"a", std::nullopt, false},
       [](const JsonlRecord& r) { EXPECT_EQ(r.message()->extra, (json{{"agentId", "y"}, {"zeta", 1}})); }},
      {"key differing in case is no uuid", R"({"type":"user","UUID":"a","message":{}})", RecordKind::unknown,
       {std::nullopt, std::nullopt, false}, nullptr},
      {"empty uuid is a uuid", R"({"type":"user","uuid":"","message":{}})", RecordKind::user, {"", std::nullopt, false},
       nullptr},
      {"null parent is not set", R"({"type":"user","uuid":"a","parentUuid":null,"message":{}})", RecordKind::user,
       {"a", std::nullopt, false}, nullptr},
      {"all message fields",
       R"({"type":"assistant","uuid":"a","parentUuid":"p","sessionId":"s","message":{"id":"m"},"timestamp":"t",)"
       R"("isSidechain":true,"cwd":"/w","version":"2","gitBranch":"main","userType":"external","requestId":"r",)"
       R"("isCompactSummary":false,"isMeta":false,"origin":{"kind":"k"},"isApiErrorMessage":true,"error":"e",)"
       R"("toolUseResult":[1]})",
       RecordKind::assistant, {"a", "p", true},
       [](const JsonlRecord& r) {
         // Every key in this line has its own field, so extra stays empty. parentUuid and
         // isSidechain are checked through the accessors instead.
         const MessageRecord& m = *r.message();
         EXPECT_EQ(m.session_id, "s");
         EXPECT_EQ(m.message, (json{{"id", "m"}}));
         EXPECT_EQ(m.timestamp, "t");
         EXPECT_EQ(m.cwd, "/w");
         EXPECT_EQ(m.version, "2");
         EXPECT_EQ(m.git_branch, "main");
         EXPECT_EQ(m.user_type, "external");
         EXPECT_EQ(m.request_id, "r");
         EXPECT_EQ(m.is_compact_summary, false);
         EXPECT_EQ(m.is_meta, false);
         EXPECT_EQ(m.origin, (json{{"kind", "k"}}));
         EXPECT_EQ(m.is_api_error_message, true);
         EXPECT_EQ(m.error, "e");
         EXPECT_EQ(m.tool_use_result, json::array({1}));
         EXPECT_EQ(m.extra, json::object());
       }},
      {"null tool result is not set", R"({"type":"user","uuid":"a","message":{},"toolUseResult":null})",
       RecordKind::user, {"a", std::nullopt, false},
       [](const JsonlRecord& r) { EXPECT_FALSE(r.message()->tool_use_result); }},
      {"system with nothing else", R"({"type":"system"})", RecordKind::system, {},
       [](const JsonlRecord& r) { EXPECT_EQ(r.system()->extra, json::object()); }},
      {"system fields, logical parent is no parent",
       R"({"type":"system","uuid":"s","logicalParentUuid":"l","subtype":"compact_boundary",)"
       R"("compactMetadata":null,"content":"text","isSidechain":false,"cwd":"/w"})",
       RecordKind::system, {"s", std::nullopt, false},
       [](const JsonlRecord& r) {
         // logicalParentUuid goes to its own field, so the parent accessor reports nothing. A null
         // compactMetadata counts as unset. cwd is not a system field, so it lands in extra, while
         // isSidechain is consumed.
         const SystemRecord& s = *r.system();
         EXPECT_EQ(s.subtype, "compact_boundary");
         EXPECT_EQ(s.logical_parent_uuid, "l");
         EXPECT_FALSE(s.compact_metadata);
         EXPECT_EQ(s.content, json("text"));
         EXPECT_EQ(s.extra, (json{{"cwd", "/w"}}));
       }},
      {"system with a string isSidechain", R"({"type":"system","uuid":"s","isSidechain":"true"})",
       RecordKind::unknown, {"s", std::nullopt, false}, nullptr},
      {"summary keeps a uuid in extra", R"({"type":"summary","summary":"S","leafUuid":"l","uuid":"x"})",
       RecordKind::summary, {},
       [](const JsonlRecord& r) {
         // A summary record has no uuid field. uuid therefore lands in extra, and the uuid
         // accessor reports nothing, which matches the case's empty Accessors.
         EXPECT_EQ(r.summary()->summary, "S");
         EXPECT_EQ(r.summary()->leaf_uuid, "l");
         EXPECT_EQ(r.summary()->extra, (json{{"uuid", "x"}}));
       }},
      {"summary without summary", R"({"type":"summary","leafUuid":"l"})", RecordKind::unknown, {}, nullptr},
      {"summary given as a number", R"({"type":"summary","summary":3})", RecordKind::unknown, {}, nullptr},
      {"last prompt with nothing", R"({"type":"last-prompt"})", RecordKind::last_prompt, {},
       [](const JsonlRecord& r) {
         // A last-prompt record needs none of its fields, so a bare {"type":"last-prompt"} still
         // decodes as typed.
         EXPECT_FALSE(r.last_prompt()->leaf_uuid);
         EXPECT_EQ(r.last_prompt()->extra, json::object());
       }},
      {"rewound last prompt", R"({"type":"last-prompt","lastPrompt":"p","leafUuid":"l","sessionId":"s","rewound":true})",
       RecordKind::last_prompt, {},
       [](const JsonlRecord& r) {
         // rewound is not a last-prompt field, so it is kept in extra.
         const LastPromptRecord& p = *r.last_prompt();
         EXPECT_EQ(p.last_prompt, "p");
         EXPECT_EQ(p.leaf_uuid, "l");
         EXPECT_EQ(p.session_id, "s");
         EXPECT_EQ(p.extra, (json{{"rewound", true}}));
       }},
      {"an array", R"(["user",{"uuid":"a","message":{}}])", RecordKind::unknown, {}, nullptr},
      {"a bare string", R"("user")", RecordKind::unknown, {}, nullptr},
      {"a number", "12", RecordKind::unknown, {}, nullptr},
      {"white space around the value", " \t{\"type\":\"system\"}\r\n ", RecordKind::system, {}, nullptr},
      {"127 levels deep", nested_line(127), RecordKind::user, {"u", std::nullopt, false}, nullptr},
  };
  // Every case must parse. Unknown records must also equal json::parse of the same line, including
  // non-object lines such as an array, a bare string or a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_record(c.line);
    // ASSERT ends the test at the first line that fails to parse, and prints the reader's full
    // error text.
    ASSERT_TRUE(record) << record.error().full();
    EXPECT_EQ(record.value().kind(), c.kind);
    const Accessors got = read_accessors(record.value());
    EXPECT_EQ(got.uuid, c.accessors.uuid);
    EXPECT_EQ(got.parent, c.accessors.parent);
    EXPECT_EQ(got.sidechain, c.accessors.sidechain);
    if (c.kind == RecordKind::unknown) {
      ASSERT_NE(record.value().unknown(), nullptr);
      EXPECT_EQ(*record.value().unknown(), json::parse(c.line)) << "the whole line is kept";
    }
    // The kind guard keeps a wrong kind from running checks that dereference message(), system()
    // and similar accessors.
    if (c.check && record.value().kind() == c.kind) c.check(record.value());
  }
}

// Inputs that are empty, blank, truncated, hold two values or are nested too deeply must all fail,
// not decode as unknown.
TEST(JsonlRecord, TextThatIsNotOneValueFails) {
  struct Case {
    const char* name;
    std::string line;
    // An empty cause is found in any string, so those cases check only the fixed message.
    const char* cause;  // part of the reader's message
  };
  const Case cases[] = {
      {"empty line", "", ""},
      {"blank line", "  \t ", ""},
      {"two values", R"({"type":"system"} {"type":"system"})", "trailing characters"},
      {"truncated object", R"({"type":"user","uuid":)", ""},
      {"128 levels deep", nested_line(128), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_record(c.line);
    ASSERT_FALSE(record);
    // message() is a fixed text for every parse failure. The reader's own explanation appears only
    // in full().
    EXPECT_EQ(record.error().message(), "failed to parse jsonl record");
    EXPECT_NE(record.error().full().find(c.cause), std::string::npos) << record.error().full();
  }
}

// record_from_value applies the same rules as parse_record. A null agentId, which is not a named
// field, is kept in extra, while a null parentUuid counts as unset. A null uuid demotes the record
// to unknown, and the integer type 2 gives system.
TEST(JsonlRecord, ValuesInMemoryDecodeByTheSameRules) {
  const JsonlRecord user = record_from_value(
      json{{"type", "user"}, {"uuid", "q"}, {"parentUuid", nullptr}, {"agentId", nullptr}, {"message", {{"content", "go"}}}});
  ASSERT_EQ(user.kind(), RecordKind::user);
  EXPECT_EQ(user.message()->message, (json{{"content", "go"}}));
  EXPECT_EQ(user.message()->extra, (json{{"agentId", nullptr}}));
  EXPECT_EQ(record_from_value(json{{"type", "user"}, {"uuid", nullptr}, {"message", {}}}).kind(), RecordKind::unknown);
  EXPECT_EQ(record_from_value(json{{"type", 2}}).kind(), RecordKind::system);
}

}  // namespace
}  // namespace claude::jsonl
