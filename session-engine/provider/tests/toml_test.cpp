// TOML text for Codex configuration overrides: keys can never break out.

#include "session-engine/provider/toml.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace session_engine::provider {
namespace {

using nlohmann::json;

// Each case pins the exact text of toml_inline_value. The quoted-key case turns the single key `a"
// = 1, "b` into one escaped basic string, not two entries.
TEST(TomlInline, RendersValues) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  const Case cases[] = {
      {"members in key order, null as an empty string", json::parse(R"({"b":[1,"x"],"a":null})"),
       R"({"a" = "", "b" = [1, "x"]})"},
      {"empty containers", json::parse(R"({"a":[],"b":{}})"), R"({"a" = [], "b" = {}})"},
      {"server table",
       json::parse(R"({"fs":{"command":"npx","args":["-y","srv"],"env":{"K":"v"}}})"),
       R"({"fs" = {"args" = ["-y", "srv"], "command" = "npx", "env" = {"K" = "v"}}})"},
      {"numbers keep their class", json::parse(R"([1,-2,2.5,true])"), "[1, -2, 2.5, true]"},
      {"a key with a quote stays one key", json::parse(R"({"a\" = 1, \"b":2})"),
       R"({"a\" = 1, \"b" = 2})"},
      {"backslash, line feed and DEL escaped", json{{"k\\\n\x7f", "v\x01"}},
       R"({"k\\\n\u007f" = "v\u0001"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toml_inline_value(c.value), c.expected);
  }
}

// Segments made only of bare-key characters stay bare. A dot, quote, line feed or empty segment
// forces quoting, so "" stays a visible key. A byte that is not valid UTF-8 is replaced, not
// copied raw.
TEST(TomlKeys, DottedSegmentsAreBareOnlyWhenTheyCanBe) {
  EXPECT_EQ(toml_dotted_key({"model_providers", "my-prov_1"}), "model_providers.my-prov_1");
  EXPECT_EQ(toml_dotted_key({"mcp_servers", "a.b"}), R"(mcp_servers."a.b")");
  EXPECT_EQ(toml_dotted_key({"mcp_servers", "x\"]\nfoo=1"}), R"(mcp_servers."x\"]\nfoo=1")");
  EXPECT_EQ(toml_dotted_key({"mcp_servers", ""}), R"(mcp_servers."")");
  EXPECT_EQ(toml_basic_string("\xff"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace session_engine::provider
