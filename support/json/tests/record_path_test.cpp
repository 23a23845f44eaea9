// Where an error lies beneath the decoded value, and UUID fields.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/uuid_text.hpp"

namespace {

// Decodes text trees into PathOuter with paths turned on and checks each failure's path and
// message. A path is built from field names and map keys joined by dots, with array indexes in
// brackets. PathInner puts a list of strings inside a list of records so that indexes and keys
// alternate. UUID fields reject non-strings and bad characters, and they accept braced text. A
// second test shows that the path stays empty unless the paths option is set.
struct PathInner {
  std::vector<std::string> tags;
};

struct PathOuter {
  // The id is optional and not defaulted, yet cases that omit it fail only on other members, so an
  // absent optional counts as empty.
  std::optional<support::Uuid> id;
  std::vector<std::string> uploads;
  std::map<std::string, std::string> env;
  std::vector<PathInner> inner;
  std::map<std::string, std::vector<std::string>> groups;
};

}  // namespace

template <>
struct support::json::Describe<PathInner> {
  // The name given here appears in type errors, for example "expected struct PathOuter".
  static constexpr std::string_view name = "PathInner";
  static constexpr auto fields = std::tuple{field("tags", &PathInner::tags)};
};

template <>
struct support::json::Describe<PathOuter> {
  static constexpr std::string_view name = "PathOuter";
  // Every field after id is defaulted, so each case need only give the member it breaks.
  static constexpr auto fields = std::tuple{
      field("id", &PathOuter::id),
      field("uploads", &PathOuter::uploads, defaulted),
      field("env", &PathOuter::env, defaulted),
      field("inner", &PathOuter::inner, defaulted),
      field("groups", &PathOuter::groups, defaulted),
  };
};

namespace {

using namespace support::json;

struct PathCase {
  const char* name;
  const char* text;
  // A null path marks the one case expected to decode, and that case checks the UUID instead of an
  // error.
  const char* path;     // expected path; null when the text decodes
  const char* message;  // expected message
};

TEST(RecordPath, ErrorsSayWhereTheyLie) {
  // A missing field is reported at the path of the record lacking it (inner[0]), not at the
  // missing key. A top-level failure has the empty path.
  const PathCase cases[] = {
      {"top level", R"("x")", "", R"(invalid type: string "x", expected struct PathOuter)"},
      {"missing field: the path of its record", R"({"inner":[{}]})", "inner[0]",
       "missing field `tags`"},
      {"element of an array", R"({"id":null,"uploads":["a",null]})", "uploads[1]",
       "invalid type: null, expected a string"},
      {"member of a map", R"({"id":null,"env":{"HOME":"/h","PATH":7}})", "env.PATH",
       "invalid type: integer `7`, expected a string"},
      {"key after an index", R"({"id":null,"inner":[{"tags":[]},{"tags":5}]})", "inner[1].tags",
       "invalid type: integer `5`, expected a sequence"},
      {"index after a key after an index", R"({"id":null,"inner":[{"tags":["a",false]}]})",
       "inner[0].tags[1]", "invalid type: boolean `false`, expected a string"},
      {"index after a map key", R"({"id":null,"groups":{"g":["a",1.5]}})", "groups.g[1]",
       "invalid type: floating point `1.5`, expected a string"},
      {"UUID not a string", R"({"id":5})", "id",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"UUID text", R"({"id":"not-a-uuid"})", "id",
       "UUID parsing failed: invalid character: found `n` at 1"},
      {"UUID, braced", R"({"id":"{0192e4a1-7b3c-7def-8a12-3456789abcde}"})", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = read(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().display();
    // The designated initializer sets only paths, leaving every other decode option at its
    // default.
    auto decoded = decode<PathOuter>(node.value(), {.paths = true});
    if (c.path == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      // The braced input comes back from to_string hyphenated and without braces.
      EXPECT_EQ(decoded.value().id.value().to_string(), "0192e4a1-7b3c-7def-8a12-3456789abcde");
      continue;
    }
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().path, c.path);
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

TEST(RecordPath, PathsOnlyWhenAsked) {
  // This is the same failing input as the uploads[1] row above.
  auto node = read(R"({"id":null,"uploads":["a",null]})");
  ASSERT_TRUE(node.has_value());
  auto decoded = decode<PathOuter>(node.value());
  ASSERT_FALSE(decoded.has_value());
  // Without .paths the failure still occurs, but no location is recorded.
  EXPECT_EQ(decoded.error().path, "");
}

}  // namespace
