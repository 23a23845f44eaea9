// The indented form: layout by nesting, and the compact writer's strings and
// numbers inside it.

#include "support/json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace support::json {
namespace {

// Each case pairs a value with its exact indented text: two spaces per level, members in key
// order, and empty containers kept on one line as {} or [].
TEST(Pretty, LaysOutEachLevel) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* text;
  };
  // In the last case the tab gets its short escape and U+0001 a hex escape, while é stays raw
  // UTF-8 and the slash is left unescaped.
  const Case cases[] = {
      {"scalar", 7, "7"},
      {"empty object and array stay on one line", nlohmann::json::parse(R"({"a":{},"b":[]})"),
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"members in key order, nested two levels",
       nlohmann::json::parse(R"({"z":1,"a":{"q":[true,null]}})"),
       "{\n  \"a\": {\n    \"q\": [\n      true,\n      null\n    ]\n  },\n  \"z\": 1\n}"},
      {"strings and doubles as the compact writer writes them",
       nlohmann::json::parse(R"(["tab\there \u0001", 1500.0, -0.0, 1e16, "é/"])"),
       "[\n  \"tab\\there \\u0001\",\n  1500.0,\n  -0.0,\n  1e+16,\n  \"\xC3\xA9/\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_pretty_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace support::json
