// Values read straight from their text, against the same text decoded from
// its tree: whatever the straight read settles must be what the tree gives,
// and what it cannot settle it must leave to the tree, never guess. Read in
// order, it settles everything: the first failure in the text is the answer.

#include "support/json/record_pull.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/json/tests/fixtures.hpp"
#include "support/json/tests/pull_agreement.hpp"

namespace {

// A record holding a record, which a repeated key must replace whole.
struct Part {
  // Compares reading a value straight from its text with decoding the tree that read builds.
  // Through checks::pull_against_tree, each PullText case states whether the straight read is
  // expected to settle the outcome itself or leave it to the tree, and requires no fault text.
  // PullInOrder uses pull_in_order, which reads fields in text order and stops at the first
  // failure. Wherever the text parses, the tree decoder must report the same error and decode the
  // same record. The local records and the unions Twin and Host reach shapes the fixtures lack:
  // replaced nested records, sealed tables, and a union nested under its parent's tag key.
  std::optional<std::string> a;
  std::optional<std::string> b;
};

struct Whole {
  // Part is required, but both of its own fields are optional, so an empty object is a complete
  // Part.
  Part part;
  std::vector<std::string> tags;
};

// A record that refuses keys its table does not name.
struct Sealed {
  std::string a;
};

// A union in a union under the same tag key: the body its parent leaves
// holds no tag for it.
struct Leaf {
  std::string a;
};
using Twin = std::variant<Leaf>;
using Host = std::variant<Twin>;

// A body read in order: a field of each kind that reads its own way.
struct Ordered {
  // Each field reads differently: a string, a list of records, a map read member by member,
  // arbitrary JSON, and an unsigned integer that defaults to 0.
  std::string name;
  std::vector<Whole> wholes;
  std::map<std::string, std::string> env;
  std::optional<nlohmann::json> any;
  std::uint64_t count = 0;
};

}  // namespace

template <>
struct support::json::Describe<Ordered> {
  static constexpr std::string_view name = "Ordered";
  // With the array form turned off, a JSON array given for Ordered fails as a wrong type, as the
  // in-order case ["a" shows.
  static constexpr bool array_form = false;
  // Declaration order decides which missing field is named, so a body lacking name reports `name`.
  static constexpr auto fields = std::tuple{
      field("name", &Ordered::name),
      field("wholes", &Ordered::wholes, defaulted),
      field("env", &Ordered::env, defaulted),
      field("any", &Ordered::any),
      field("count", &Ordered::count, defaulted),
  };
};

template <>
struct support::json::Describe<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::tuple{field("a", &Part::a), field("b", &Part::b)};
};

template <>
struct support::json::Describe<Whole> {
  static constexpr std::string_view name = "Whole";
  static constexpr auto fields =
      std::tuple{field("part", &Whole::part), field("tags", &Whole::tags, defaulted)};
};

template <>
struct support::json::Describe<Sealed> {
  static constexpr std::string_view name = "Sealed";
  // With deny_unknown_fields set, a key not in fields fails the record instead of being dropped,
  // and the straight read leaves that case to the tree.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("a", &Sealed::a)};
};

template <>
struct support::json::Describe<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field("a", &Leaf::a)};
};

template <>
struct support::json::Describe<Twin> {
  static constexpr std::string_view name = "Twin";
  // Twin uses the same tag key as Host, and its strict form makes an unmatched tag an error
  // instead of Unknown.
  static constexpr std::string_view tag_key = "type";
  static constexpr auto tags = tag_names("leaf");
  static constexpr UnionForm form = UnionForm::strict;
};

template <>
struct support::json::Describe<Host> {
  static constexpr std::string_view name = "Host";
  static constexpr std::string_view tag_key = "type";
  // Host's only tag, "twin", selects Twin. Host consumes the "type" key as its own tag before Twin
  // reads the body.
  static constexpr auto tags = tag_names("twin");
  static constexpr UnionForm form = UnionForm::strict;
};

namespace {

using namespace support::json;

// kLastWins is the default for every PullCase. kRefuse turns repeated keys into failures, which
// the straight read leaves to the tree.
constexpr DecodeOptions kLastWins{.repeated_keys = RepeatedKeys::last_wins};
constexpr DecodeOptions kRefuse{.repeated_keys = RepeatedKeys::refuse};

// settled means the straight read produced the final outcome, and left means it handed the text to
// the tree decoder.
enum class Expect { settled, left };

struct PullCase {
  const char* name;
  std::string text;
  Expect expect;
  DecodeOptions options = kLastWins;
};

template <class T>
void check(const PullCase& c) {
  SCOPED_TRACE(c.name);
  // The helper runs both decodes under the case's options, then reports whether the straight read
  // settled and any fault text.
  const auto agreement = checks::pull_against_tree<T>(c.text, c.options);
  // A straight read that settles more or fewer cases than expected fails here, even if its results
  // match the tree's.
  EXPECT_EQ(agreement.settled, c.expect == Expect::settled);
  EXPECT_EQ(agreement.fault, "");
}

TEST(PullText, LenientUnionsGiveWhatTheTreeGives) {
  // A lenient union never fails, so every case settles except those broken as text: a bad literal,
  // characters after the value, and 200 nested brackets.
  const PullCase cases[] = {
      {"tags first, unknown members kept in order, the last of a repeated one counting",
       R"({"type":"assistant","x":1,"content":[{"type":"text","text":"hi","x":{"y":[1]}},{"type":"tool_use","id":"t","input":{"k":"v","k":2}}],"pinned":null,"x":[2]})",
       Expect::settled},
      {"a union in a union, its tag second",
       R"({"type":"system","subtype":"init","session_id":"s","model":"m","cwd":"/w","tools":["a","b"]})",
       Expect::settled},
      {"whitespace everywhere",
       " {\n \"type\" : \"system\" ,\r\n\t\"subtype\":\"status\", \"status\" : null } \n",
       Expect::settled},
      {"the outer tag after the body", R"({"subtype":"status","status":"s","type":"system"})",
       Expect::settled},
      {"the inner tag after the body", R"({"type":"system","status":"s","subtype":"status"})",
       Expect::settled},
      {"the outer tag again, naming another alternative",
       R"({"type":"system","subtype":"status","status":"s","type":"assistant","content":[]})",
       Expect::settled},
      {"the inner tag again, naming another alternative",
       R"({"type":"system","subtype":"status","status":"s","subtype":"mcp_message","server_name":"n","message":{}})",
       Expect::settled},
      {"a tag that names nothing", R"({"type":"later","text":"t"})", Expect::settled},
      {"an inner tag that names nothing", R"({"type":"system","subtype":"later","n":1})",
       Expect::settled},
      {"a tag given as an index", R"({"type":1,"content":[]})", Expect::settled},
      {"an alternative that fails", R"({"type":"system","subtype":"init","session_id":"s"})",
       Expect::settled},
      {"a list element that fails", R"({"type":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":7}]})",
       Expect::settled},
      {"a list element whose tag comes last", R"({"type":"assistant","content":[{"text":"a","type":"text"},{"type":"text","text":"b"}]})",
       Expect::settled},
      {"a field given twice", R"({"type":"assistant","content":[],"pinned":{"type":"text","text":"a","q":1},"pinned":{"type":"text","text":"b"}})",
       Expect::settled},
      {"escaped keys and tags",
       R"({"ty\u0070e":"assist\u0061nt","cont\u0065nt":[{"type":"text","te\u0078t":"a\nb"}],"\u0078":"\u0079"})",
       Expect::settled},
      {"not an object", "[1,2]", Expect::settled},
      {"a syntax error", R"({"type":"assistant","content":[tru]})", Expect::left},
      {"a syntax error after the value", R"({"type":"assistant","content":[]} x)", Expect::left},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), Expect::left},
  };
  for (const PullCase& c : cases) check<fixture::Line>(c);
}

TEST(PullText, StrictUnionsAndRecordsGiveWhatTheTreeGivesOrLeaveIt) {
  // With strict unions, successes settle and failures are left to the tree. These include refused
  // repeats, an unknown tag, a missing field, a wrong kind, and 18446744073709551616, one past the
  // u64 maximum.
  const PullCase events[] = {
      {"a record holding a union",
       R"({"seq":-5,"stream":null,"created_at":"t","payload":{"type":"note","content":{"a":[1,1.0]},"author":"ann","uploads":[{"blob":"b","filename":"f","mime":"m","size_bytes":3,"path":"p"}]}})",
       Expect::settled},
      {"records in their array form",
       R"({"seq":1,"created_at":"t","payload":["note",{"c":1},null,[["b","f","m",3,"p"]]]})",
       Expect::settled},
      {"a union whose tag comes last",
       R"({"seq":1,"created_at":"t","payload":{"to_seq":2,"type":"rollback"}})", Expect::settled},
      {"a repeated field, the last counting",
       R"({"seq":1,"created_at":"t","payload":{"type":"failed","message_seq":1,"reason":"a","reason":"b"}})",
       Expect::settled},
      {"a repeated field refused",
       R"({"seq":1,"created_at":"t","payload":{"type":"failed","message_seq":1,"reason":"a","reason":"b"}})",
       Expect::left, kRefuse},
      {"a repeated tag refused",
       R"({"seq":1,"created_at":"t","payload":{"type":"rollback","to_seq":1,"type":"rollback"}})",
       Expect::left, kRefuse},
      {"a tag that names nothing", R"({"seq":1,"created_at":"t","payload":{"type":"nope"}})",
       Expect::left},
      {"a missing field", R"({"seq":1,"created_at":"t","payload":{"type":"failed","reason":"r"}})",
       Expect::left},
      {"a field of the wrong kind", R"({"seq":"1","created_at":"t","payload":{"type":"interrupted"}})",
       Expect::left},
      {"a number out of range",
       R"({"seq":1,"created_at":"t","payload":{"type":"media","tool_use_id":"t","blob":"b","size_bytes":18446744073709551616}})",
       Expect::left},
      // The tree passes over the first, failing value; the straight read
      // cannot know that a second one follows.
      {"a failing field given again",
       R"({"seq":"x","created_at":"t","payload":{"type":"interrupted"},"seq":2})", Expect::left},
  };
  for (const PullCase& c : events) check<fixture::LogEvent>(c);

  // A repeated record, list or text replaces the earlier value whole. The long first text of "a"
  // checks that replacing a heap-held string with a short one still matches the tree.
  const PullCase wholes[] = {
      {"a record field given twice is replaced whole", R"({"part":{"a":"1"},"part":{"b":"2"}})",
       Expect::settled},
      {"a list given twice is replaced whole", R"({"part":{},"tags":["a","b"],"tags":["c"]})",
       Expect::settled},
      {"a text given twice", R"({"part":{"a":"long enough to live on the heap","a":"x"}})",
       Expect::settled},
  };
  for (const PullCase& c : wholes) check<Whole>(c);

  const PullCase sealed[] = {
      {"a named key", R"({"a":"x"})", Expect::settled},
      {"a key the table does not name", R"({"a":"x","b":1})", Expect::left},
  };
  // Sealed rows check that an unnamed key is left to the tree rather than settled.
  for (const PullCase& c : sealed) check<Sealed>(c);

  const PullCase hosts[] = {
      {"the parent's tag is not the child's", R"({"type":"twin","type":"leaf","a":"x"})",
       Expect::left},
  };
  for (const PullCase& c : hosts) check<Host>(c);
}

}  // namespace

namespace {

using namespace support::json;

struct InOrderCase {
  const char* name;
  std::string text;
  bool syntax;        // the text's failure (400), else the record's (422)
  const char* error;  // as displayed
  // The path defaults to empty, for failures at the top level or not tied to a member.
  const char* path = "";
};

// The prefix {"name":"a","any": is 18 characters, so the brackets start at column 19. With 127
// brackets, the last opening one sits at column 18 + 127 = 145, where the limit is reported. 126
// still decodes.
std::string nested_in_any(int brackets) {
  return R"({"name":"a","any":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}";
}

TEST(PullInOrder, TheFirstFailureInTheTextDecides) {
  // Whichever failure comes first in the text wins. A wrong type or repeated key is reported
  // before the text breaks off, at the column where the bad value starts. A missing field is found
  // only at the closing brace, so a text cut before it gives a syntax error. An unknown key's
  // value is still parsed, and a scalar is read to its end before its type is judged.
  const InOrderCase cases[] = {
      {"a wrong type before the text breaks off", R"({"name":5)", false,
       "invalid type: integer `5`, expected a string at line 1 column 9", "name"},
      {"a key met again before the text breaks off", R"({"name":"a","name":"b")", false,
       "duplicate field `name` at line 1 column 20"},
      {"a key met again where the text ends", R"({"name":"a","name":)", false,
       "duplicate field `name` at line 1 column 19"},
      {"a missing field is met at the closing brace only", R"({"count":1)", true,
       "EOF while parsing an object at line 1 column 10"},
      {"a missing field at the closing brace", R"({"count":1})", false,
       "missing field `name` at line 1 column 1"},
      {"a nested record closed without its field", R"({"name":"a","wholes":[{})", false,
       "missing field `part` at line 1 column 23", "wholes[0]"},
      {"an unknown key's value is read as any JSON", R"({"x":{"a":[tru]},"name":5})", true,
       "expected ident at line 1 column 15"},
      {"an unknown key's value is dropped", R"({"x":[{"y":[]}],"name":false})", false,
       "invalid type: boolean `false`, expected a string at line 1 column 24", "name"},
      {"a map is read member by member", R"({"name":"a","env":{"A":"x","B":false,)", false,
       "invalid type: boolean `false`, expected a string at line 1 column 32", "env.B"},
      {"a list where a map belongs, at its bracket", R"({"name":"a","env":[1,)", false,
       "invalid type: sequence, expected a map at line 1 column 19", "env"},
      {"a map where a list belongs, at its brace", R"({"name":"a","wholes":{"part":)", false,
       "invalid type: map, expected a sequence at line 1 column 22", "wholes"},
      {"a list where a string belongs", R"({"name":["a")", false,
       "invalid type: sequence, expected a string at line 1 column 9", "name"},
      {"a list where the record belongs", R"(["a")", false,
       "invalid type: sequence, expected struct Ordered at line 1 column 1"},
      {"a scalar where the record belongs is read whole", R"("a)", true,
       "EOF while parsing a string at line 1 column 2"},
      {"a later element of a list", R"({"name":"a","wholes":[{"part":{}},{"part":7)", false,
       "invalid type: integer `7`, expected struct Part at line 1 column 43", "wholes[1].part"},
      {"escaped keys in the path", R"({"wholes":[{"p\u0061rt":{"\u0061":5}}]})", false,
       "invalid type: integer `5`, expected a string at line 1 column 35", "wholes[0].part.a"},
      {"a fraction for an integer", R"({"name":"a","count":1.5,)", false,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21", "count"},
      {"a number beyond a double", R"({"name":"a","count":1e400})", true,
       "number out of range at line 1 column 25"},
      {"a literal broken off", R"({"name":"a","any":nul})", true,
       "expected ident at line 1 column 22"},
      {"trailing characters after the record", R"({"name":"a"} x)", true,
       "trailing characters at line 1 column 14"},
      {"a wrong type before trailing characters", R"({"name":5}x)", false,
       "invalid type: integer `5`, expected a string at line 1 column 9", "name"},
      {"nesting past the limit in a field", nested_in_any(127), true,
       "recursion limit exceeded at line 1 column 145"},
  };
  // Positions add "at line L column C" to the displayed error, and paths fill error().path, so
  // both parts of the expectations rely on them.
  const DecodeOptions options{.positions = true, .paths = true};
  for (const InOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pulled = pull_in_order<Ordered>(c.text, options);
    // Every row holds a failure, so the reader must return an error, not a value.
    ASSERT_TRUE(pulled.has_error());
    EXPECT_EQ(pulled.error().syntax, c.syntax);
    EXPECT_EQ(pulled.error().error.display(), c.error);
    EXPECT_EQ(pulled.error().error.path, c.path);
    // Where the text is JSON, its tree's decoder meets the same failure.
    if (auto tree = read(c.text); tree.has_value()) {
      auto decoded = decode<Ordered>(tree.value(), options);
      ASSERT_TRUE(decoded.has_error());
      EXPECT_EQ(decoded.error(), pulled.error().error);
    }
  }
}

TEST(PullInOrder, DecodesWhatTheTreeDecodes) {
  // These are valid texts: an escaped key, whitespace, nested any values, and a repeated map key
  // accepted under these options. The last text nests 126 brackets, one fewer than the depth the
  // previous test refuses.
  const std::string texts[] = {
      R"({"name":"n"})",
      R"({"any":{"k":[1,{"k":null}]},"n\u0061me":"a\nb","wholes":[{"part":{"a":"x"},"tags":["t"]},{"part":{}}],"env":{"A":"1","A":"2"},"count":3,"x":[{}]})",
      " {\n \"any\" : null , \"name\" : \"n\" ,\t\"wholes\":[ ] } \r\n",
      nested_in_any(126),
  };
  const DecodeOptions options{.positions = true, .paths = true};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto pulled = pull_in_order<Ordered>(text, options);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().error.display();
    // decode_text reads and decodes in one call. Its result must equal the pulled record field by
    // field.
    auto decoded = decode_text<Ordered>(text, options);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_TRUE(equal(pulled.value(), decoded.value()));
  }
}

}  // namespace
