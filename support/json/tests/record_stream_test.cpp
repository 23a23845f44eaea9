// A union body decoded as its text is read, against the same body decoded
// from the buffered tree: the outcome must never differ.

#include "support/json/record_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/record_encode.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

// Alternatives that refuse or keep keys their tables do not name.
struct Closed {
  // The only key Closed's table names; with deny_unknown_fields set, any other key fails, as in
  // the "refused" case where `"b":1` gives "unknown field `b`, expected `a`".
  std::string a;
};

// Same field as Closed, but its table points `extra` at a member, so keys the table does not name
// are kept instead of refused; the "kept" case expects them encoded after `a`, with the last `b`
// winning.
struct Open {
  std::string a;
  nlohmann::json extra;
};

using Shape = std::variant<Closed, Open>;

}  // namespace

// Tables are specializations of Describe in support::json; they sit outside the anonymous
// namespace but name its types, and `fields` pairs each key with a member pointer.
template <>
struct support::json::Describe<Closed> {
  static constexpr std::string_view name = "Closed";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("a", &Closed::a)};
};

template <>
struct support::json::Describe<Open> {
  static constexpr std::string_view name = "Open";
  // Naming the extra member is what turns unknown keys from dropped or refused into kept.
  static constexpr auto extra = &Open::extra;
  static constexpr auto fields = std::tuple{field("a", &Open::a)};
};

// The union's table: `kind` is the tag key, and the tags are listed in the same order as the
// variant's alternatives, "closed" then "open".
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
  // Success and failure both become one string, so each case needs just one expected text for both
  // paths; success is re-encoded, so key order follows the encoder, not the input, e.g.
  // `{"b":…,"a":"x"}` comes back as `{"a":"x","b":…}`.
  return result ? "ok " + encode(result.value()) : result.error().display();
}

// `text`, an object whose first member is the tag, decoded as it is read.
template <class U>
std::string streamed_text(const std::string& text) {
  Reader reader(text);
  // Only the first key is consumed; its name is not compared, so whatever the first member is
  // called, its value is taken as the tag. A structural failure here and a non-string tag both
  // collapse to "not JSON", hiding the reader's message.
  if (!reader.begin_object() || !reader.next_key()) return "not JSON";
  auto tag = reader.value();
  if (!tag || !tag.value().is_string()) return "not JSON";
  // An empty result means the table names no such tag.
  auto index = find_tag<U>(tag.value().as_string());
  if (!index) return "no such tag";
  // Decoding resumes from the reader, which stands just after the tag's value, so the members that
  // follow are decoded as they are read, not from a tree.
  auto result = read_body_after_tag<U>(reader, *index);
  // Only a successful decode is checked for trailing text; a failing one reports its own error, so
  // a failure never becomes "not at the end".
  if (result && !reader.finish()) return "not at the end";
  return outcome_text(result);
}

// `members` (the text between the braces, after the tag) decoded as it is read.
template <class U>
std::string streamed(const std::string& tag, const std::string& members) {
  // Wraps the members after the tag; for Shape, tag "open" with members `"a":"x"` gives
  // `{"kind":"open","a":"x"}`, and empty members drop the comma, giving `{"kind":"open"}`.
  return streamed_text<U>("{\"" + std::string(Describe<U>::tag_key) + "\":\"" + tag + "\"" +
                          (members.empty() ? "" : "," + members) + "}");
}

// The same members decoded from their buffered tree.
template <class U>
std::string buffered(const std::string& tag, const std::string& members) {
  // The tree holds only the members, never the tag: the alternative is chosen by index below, so
  // both paths see the same fields.
  auto body = read("{" + members + "}");
  if (!body) return "not JSON";
  return outcome_text(decode_alternative<U>(*find_tag<U>(tag), body.value()));
}

// `name` labels the SCOPED_TRACE; `expected` is the text outcome_text must give on both paths.
struct Case {
  const char* name;
  const char* tag;
  std::string members;
  std::string expected;
};

// Both paths must match the same expected string, so they agree with each other by agreeing with
// it. Order matters in the errors: `"message_seq":1.5` is reported before the bad and repeated
// `reason`, and `"size_bytes":-1` before the missing `tool_use_id`.
TEST(ReadBodyAfterTag, GivesWhatTheBufferedBodyGives) {
  const Case cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed<fixture::Payload>(c.tag, c.members), c.expected);
    EXPECT_EQ(buffered<fixture::Payload>(c.tag, c.members), c.expected);
  }
}

// A repeated `a` is reported before the unknown `b` because it comes first in the text.
TEST(ReadBodyAfterTag, UnknownKeysRefusedOrKept) {
  const Case cases[] = {
      {"refused", "closed", R"("a":"x","b":1)", "unknown field `b`, expected `a`"},
      {"refused after a repeated field", "closed", R"("a":"x","a":"y","b":1)",
       "duplicate field `a`"},
      {"kept, the last of repeated keys", "open", R"("b":1,"a":"x","b":{"c":"2"})",
       R"(ok {"kind":"open","a":"x","b":{"c":"2"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed<Shape>(c.tag, c.members), c.expected);
    EXPECT_EQ(buffered<Shape>(c.tag, c.members), c.expected);
  }
}

// Reading the whole value comes first: a syntax error after a failing field
// is the one reported, with its position; a repeated tag fails where it stands.
TEST(ReadBodyAfterTag, TheTextIsReadBeforeFieldsFail) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"syntax error after a failing field", R"({"type":"failed","message_seq":"x","a":[1,})",
       "expected value at line 1 column 43"},
      {"syntax error inside a free-form value", R"({"type":"note","content":{"a":1,"a"}})",
       "expected `:` at line 1 column 36"},
      {"repeated tag", R"({"type":"rollback","to_seq":"x","type":"rollback"})",
       "duplicate field `type` at line 1 column 39"},
      {"left open", "{\"type\":\"rollback\",\"to_seq\":1\n",
       "EOF while parsing an object at line 2 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed_text<fixture::Payload>(c.text), c.expected);
  }
}

}  // namespace
