// Values decoded by taking texts out of their tree, against the same tree
// decoded as it is: the outcome must not differ, but for a lenient union
// that can no longer keep what it came as.

#include "support/json/record_take.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/json/record_encode.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

// Alternatives that refuse or keep keys their tables do not name.
struct Closed {
  std::string a;
};

struct Open {
  std::string a;
  support::json::ExtraMembers extra;
};

using Shape = std::variant<Closed, Open>;

}  // namespace

template <>
struct support::json::Describe<Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("a", &Closed::a)};
};

template <>
struct support::json::Describe<Open> {
  static constexpr std::string_view name = "Open";
  static constexpr auto extra = &Open::extra;
  static constexpr auto fields = std::tuple{field("a", &Open::a)};
};

template <>
struct support::json::Describe<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag_key = "kind";
  static constexpr auto tags = tag_names("closed", "open");
  static constexpr UnionForm form = UnionForm::strict;
};

namespace {

using namespace support::json;

// "ok {encoded value}" or the error's display text.
template <class U>
std::string outcome_text(const DecodeResult<U>& result) {
  return result ? "ok " + encode(result.value()) : result.error().display();
}

// The outcome of decoding `text` both ways: taken, then left as it is.
template <class U>
std::pair<std::string, std::string> outcomes(const std::string& text, DecodeOptions options = {}) {
  auto tree = read(text);
  if (!tree) return {"not JSON", "not JSON"};
  const Node kept = tree.value();
  return {outcome_text(decode_taking<U>(tree.value(), options)),
          outcome_text(decode<U>(kept, options))};
}

// `members`, the text between the braces, after the tag.
template <class U>
std::pair<std::string, std::string> outcomes(const std::string& tag, const std::string& members) {
  return outcomes<U>("{\"" + std::string(Describe<U>::tag_key) + "\":\"" + tag + "\"" +
                     (members.empty() ? "" : "," + members) + "}");
}

struct TakeCase {
  const char* name;
  const char* tag;
  std::string members;
  std::string expected;
};

TEST(DecodeTaking, GivesWhatDecodingGives) {
  const TakeCase cases[] = {
      {"every kind of field", "tool_result",
       R"("output":"o","is_error":true,"result":{"b":[1,-1,1.0],"a":"x"},"cost_usd":2,"tools":["t"])",
       R"(ok {"type":"tool_result","output":"o","is_error":true,"result":{"a":"x","b":[1,-1,1.0]},"cost_usd":2.0,"tools":["t"]})"},
      {"free-form value keeps the last of repeated keys", "note",
       R"("content":{"k":1,"k":{"n":[true]}},"author":"ann")",
       R"(ok {"type":"note","content":{"k":{"n":[true]}},"author":"ann"})"},
      {"optional free-form null is absent", "tool_result",
       R"("output":"","is_error":false,"result":null,"tools":[])",
       R"(ok {"type":"tool_result","output":"","is_error":false,"tools":[]})"},
      {"required free-form null is a value", "note", R"("content":null)",
       R"(ok {"type":"note","content":null})"},
      {"unknown keys dropped, even repeated", "rollback", R"("x":1,"to_seq":3,"x":[{}],"To_seq":"no")",
       R"(ok {"type":"rollback","to_seq":3})"},
      {"nested record", "note", R"("content":1,"uploads":[["b","f","m",3,"p"]])",
       R"(ok {"type":"note","content":1,"uploads":[{"blob":"b","filename":"f","mime":"m","size_bytes":3,"path":"p"}]})"},
      {"no fields", "interrupted", "", R"(ok {"type":"interrupted"})"},
      {"repeated field", "failed", R"("message_seq":1,"reason":"a","reason":"a")",
       "duplicate field `reason`"},
      {"repeated after null", "note", R"("content":1,"author":null,"author":"x")",
       "duplicate field `author`"},
      {"wrong kind", "failed", R"("message_seq":"1","reason":"a")",
       "invalid type: string \"1\", expected i64"},
      {"wrong kind of text", "failed", R"("message_seq":1,"reason":7)",
       "invalid type: integer `7`, expected a string"},
      {"wrong kind of optional text", "rollback", R"("to_seq":1,"reason":[])",
       "invalid type: sequence, expected a string"},
      {"the first failure wins", "failed", R"("message_seq":1.5,"reason":7,"reason":8)",
       "invalid type: floating point `1.5`, expected i64"},
      {"a failure wins over a missing field", "media", R"("size_bytes":-1)",
       "invalid value: integer `-1`, expected u64"},
      {"first missing in declaration order", "media", R"("size_bytes":1)",
       "missing field `tool_use_id`"},
      {"missing field inside a nested record", "note", R"("content":1,"uploads":[{"blob":"b"}])",
       "missing field `filename`"},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [taken, kept] = outcomes<fixture::Payload>(c.tag, c.members);
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(kept, c.expected);
  }
}

TEST(DecodeTaking, UnknownKeysRefusedOrKept) {
  const TakeCase cases[] = {
      {"refused", "closed", R"("a":"x","b":1)", "unknown field `b`, expected `a`"},
      {"refused after a repeated field", "closed", R"("a":"x","a":"y","b":1)",
       "duplicate field `a`"},
      {"kept, the last of repeated keys", "open", R"("b":1,"a":"x","b":{"c":"2"})",
       R"(ok {"kind":"open","a":"x","b":{"c":"2"}})"},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [taken, kept] = outcomes<Shape>(c.tag, c.members);
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(kept, c.expected);
  }
}

// Taken apart, the unknown members stay in the object's own vector and the
// others are dropped from around them; past the 64th member, which are which
// is asked again by key. A wide object with the field at both ends and a
// repeated key on either side of that line must come out whole and in order.
TEST(DecodeTaking, UnknownKeysOfAWideObjectAreKeptWhole) {
  std::string members = R"("a":"first","k05":"early")";
  std::string expected_extra;
  for (int i = 0; i < 70; ++i) {
    const std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    const std::string value = i == 5 ? R"({"late":[5]})" : std::to_string(i);
    if (i != 5) members += ",\"" + key + "\":" + std::to_string(i);
    expected_extra += ",\"" + key + "\":" + value;
  }
  members += R"(,"a":"last","k05":{"late":[5]})";
  const std::string expected = R"(ok {"kind":"open","a":"last")" + expected_extra + "}";
  const auto [taken, kept] =
      outcomes<Shape>("{\"kind\":\"open\"," + members + "}", {.repeated_keys = RepeatedKeys::last_wins});
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(kept, expected);
}

// With the last of repeated keys winning, taking finds the same tag and the
// same fields as reading.
TEST(DecodeTaking, LastOfRepeatedKeysWins) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"repeated tag", R"({"type":"note","content":1,"type":"rollback","to_seq":2})",
       R"(ok {"type":"rollback","to_seq":2})"},
      {"repeated field, the earlier one failing", R"({"type":"failed","message_seq":"x","reason":"r","message_seq":4})",
       R"(ok {"type":"failed","message_seq":4,"reason":"r"})"},
      {"repeated free-form field", R"({"type":"note","content":{"a":1},"content":[2]})",
       R"(ok {"type":"note","content":[2]})"},
      {"the last one failing", R"({"type":"rollback","to_seq":1,"to_seq":"x"})",
       "invalid type: string \"x\", expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [taken, kept] =
        outcomes<fixture::Payload>(c.text, {.repeated_keys = RepeatedKeys::last_wins});
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(kept, c.expected);
  }
}

// The tag may stand anywhere; what is wrong around it is found where it stands.
TEST(DecodeTaking, TheTagAndTheForms) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"tag last", R"({"to_seq":2,"reason":"r","type":"rollback"})",
       R"(ok {"type":"rollback","to_seq":2,"reason":"r"})"},
      {"array form", R"(["rollback",2])", R"(ok {"type":"rollback","to_seq":2})"},
      {"repeated tag", R"({"type":"rollback","to_seq":1,"type":"rollback"})",
       "duplicate field `type` at line 1 column 38"},
      {"missing tag", R"({"to_seq":1})", "missing field `type` at line 1 column 1"},
      {"unknown tag", R"({"type":"nope"})",
       std::string("unknown variant `nope`, expected one of ") +
           "`note`, `failed`, `agent_error`, `media`, `tool_result`, `interrupted`, "
           "`restarted`, `rollback` at line 1 column 9"},
      {"field errors point at their values", R"({"type":"rollback",
"to_seq":"x"})", "invalid type: string \"x\", expected i64 at line 2 column 10"},
      {"not a union", "7", "invalid type: integer `7`, expected internally tagged enum EventPayload at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [taken, kept] = outcomes<fixture::Payload>(c.text, {.positions = true});
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(kept, c.expected);
  }
}

}  // namespace

// Lenient unions, nested in lists and in each other: every part that decodes
// is taken whole, as is a part whose tag names nothing; a tagged part that
// fails would fall back to what it came as, which taking has already moved,
// so the decode fails for the caller to read the text again.
TEST(DecodeTaking, LenientUnionsTakeWhatTheyCanAndFailWhereTheyCannotKeepIt) {
  const struct {
    const char* name;
    std::string text;
    std::string taken;  // empty: as decoding the kept tree gives
    std::string kept;
  } cases[] = {
      {"nested records, lists and free-form values",
       R"({"type":"assistant","content":[{"type":"text","text":"a long text, longer than fifteen","z":{"q":"an unknown member's long text"}},{"type":"tool_use","id":"t","input":{"cmd":"a long command line, moved"}}],"pinned":{"type":"text","text":"p"}})",
       "",
       R"(ok {"type":"assistant","content":[{"type":"text","text":"a long text, longer than fifteen","z":{"q":"an unknown member's long text"}},{"type":"tool_use","id":"t","input":{"cmd":"a long command line, moved"}}],"pinned":{"type":"text","text":"p"}})"},
      {"a union in a union", R"({"type":"system","subtype":"init","session_id":"a session id, long enough","model":"m","cwd":"/a/long/working/directory"})",
       "",
       R"(ok {"type":"system","subtype":"init","session_id":"a session id, long enough","model":"m","tools":[],"cwd":"/a/long/working/directory"})"},
      {"a tag that names nothing", R"({"type":"assistant","content":[{"type":"image","source":{"data":"long enough to be on the heap"}}]})",
       "",
       R"(ok {"type":"assistant","content":[{"source":{"data":"long enough to be on the heap"},"type":"image"}]})"},
      {"an inner union with no known tag", R"({"type":"system","subtype":"later","note":"a note that came long after"})",
       "", R"(ok {"type":"system","note":"a note that came long after","subtype":"later"})"},
      {"a list element that fails", R"({"type":"assistant","content":[{"type":"text","text":"a text taken before the failure"},{"type":"text","text":7}]})",
       "invalid type: integer `7`, expected a string",
       R"(ok {"type":"assistant","content":[{"type":"text","text":"a text taken before the failure"},{"text":7,"type":"text"}]})"},
      {"an alternative that fails", R"({"type":"system","subtype":"init","session_id":"a session id, long enough"})",
       "missing field `model`",
       R"(ok {"type":"system","session_id":"a session id, long enough","subtype":"init"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [taken, kept] = outcomes<fixture::Line>(c.text);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(taken, c.taken.empty() ? c.kept : c.taken);
  }
}
