// The Codex model catalogue built from Codex's own model cache, and the model
// listing entries.

#include "session-engine/provider/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "support/json/writer.hpp"
#include "session-engine/provider/tests/entry.hpp"

namespace session_engine::provider {
namespace {

using nlohmann::json;

using fixtures::entry;

// The template entry: keys the catalogue keeps, keys it writes over, a
// compaction limit and two reasoning levels with members of their own.
const char* kCache = R"({"models":[
  {"slug":"other","shell_type":"x"},
  {"slug":"tmpl","shell_type":"shell_command","truncation_policy":{"mode":"tokens","limit":10000},
   "display_name":"Template","priority":42,"visibility":"hide","context_window":1,
   "auto_compact_token_limit":5,"supports_parallel_tool_calls":true,
   "supported_reasoning_levels":[{"effort":"low","description":"Fast"},{"effort":"high","description":"Deep","extra":1}]},
  {"slug":"tmpl","shell_type":"second"}
]})";

// The models are written c, a, b, yet the catalogue lists a, b, c with priorities 0, 1, 2. Model a
// sets its own compaction limit and the efforts high then medium, b turns parallel tool calls off,
// and c leaves it unset.
const char* kProvider =
    R"({"driver":"codex","base_url":"u","default_model":"a","model_template":"tmpl",
  "models":{
    "c":{"context_window":300,"input_modalities":["text"]},
    "a":{"display_name":"Model A","description":"first","context_window":100,"auto_compact_token_limit":80,
         "input_modalities":["text","image"],"parallel_tool_calls":true,
         "reasoning_efforts":["high","medium"],"default_reasoning_effort":"high"},
    "b":{"context_window":200,"input_modalities":["text"],"parallel_tool_calls":false}}})";

class CodexModelCatalog : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before any
  // test reads the cache.
  void SetUp() override { std::ofstream(dir.path() / "models_cache.json") << kCache; }
  // An environment holding only CODEX_HOME, pointing at the temporary folder.
  Environment codex_home() { return fixed_environment({{"CODEX_HOME", dir.path().string()}}); }
  testing::TempDir dir;
};

TEST_F(CodexModelCatalog, CopiesTheTemplateAndWritesTheProviderOverIt) {
  auto built = codex_model_catalog(entry(kProvider), codex_home());
  ASSERT_TRUE(built) << built.error().full();
  // The outer check is success; this one checks that a catalogue was built at all, which needs a
  // model_template.
  ASSERT_TRUE(built.value());
  const json& models = (*built.value())["models"];
  ASSERT_EQ(models.size(), 3u);
  // Every entry comes from the first template with that slug; its own keys survive.
  const json expected_a = json::parse(R"({
    "slug":"a","display_name":"Model A","description":"first","priority":0,"visibility":"list",
    "supported_in_api":true,"availability_nux":null,"upgrade":null,"additional_speed_tiers":[],
    "service_tiers":[],"default_service_tier":null,"context_window":100,"max_context_window":100,
    "auto_compact_token_limit":80,"supports_parallel_tool_calls":true,
    "input_modalities":["text","image"],"supports_image_detail_original":false,
    "support_verbosity":false,"default_verbosity":null,"use_responses_lite":false,
    "supports_search_tool":false,"supports_reasoning_summary_parameter":true,
    "default_reasoning_level":"high",
    "supported_reasoning_levels":[{"effort":"high","description":"Deep","extra":1},{"effort":"medium","description":"medium"}],
    "shell_type":"shell_command","truncation_policy":{"mode":"tokens","limit":10000}})");
  // Comparing serialized text makes any extra, missing or differently valued key fail. In
  // expected_a, "high" keeps the template level's description and extra member, while "medium",
  // absent from the template, gets its effort as description. shell_type and truncation_policy
  // come from the first "tmpl" entry, not the second.
  EXPECT_EQ(support::json::to_text(models[0]), support::json::to_text(expected_a));
  // No compaction limit of its own: the template's is removed, not kept.
  EXPECT_FALSE(models[1].contains("auto_compact_token_limit"));
  EXPECT_EQ(models[1]["slug"], "b");
  EXPECT_EQ(models[1]["display_name"], "b");
  EXPECT_EQ(models[1]["description"], nullptr);
  EXPECT_EQ(models[1]["supports_parallel_tool_calls"], false);
  EXPECT_EQ(models[1]["supported_reasoning_levels"], json::array());
  EXPECT_EQ(models[1]["supports_reasoning_summary_parameter"], false);
  EXPECT_EQ(models[1]["default_reasoning_level"], nullptr);
  EXPECT_EQ(models[1]["shell_type"], "shell_command");
  EXPECT_EQ(models[2]["supports_parallel_tool_calls"], false);  // not set
  // Priority is the model's position in the output, whatever the template's own priority was.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(models[i]["priority"], i);
  EXPECT_EQ(models[2]["slug"], "c");
}

TEST_F(CodexModelCatalog, NoTemplateNoCatalogue) {
  auto built = codex_model_catalog(
      entry(
          R"({"driver":"codex","base_url":"u","default_model":"a","models":{"a":{"context_window":1,"input_modalities":["text"]}}})"),
      fixed_environment({}));
  ASSERT_TRUE(built);
  // With no model_template the result is success with an empty value, even though the environment
  // has neither CODEX_HOME nor HOME.
  EXPECT_FALSE(built.value());
}

TEST_F(CodexModelCatalog, FailuresCarryTheirMessages) {
  const std::string cache = (dir.path() / "models_cache.json").string();
  struct Case {
    const char* name;
    std::string cache_text;  // written when not empty
    Environment environment;
    std::string provider;
    std::string expected;
  };
  std::string other_slug = kProvider;
  // Replaces the first quoted "tmpl", which is the model_template value, with "gone"; 6 is the
  // length of "\"tmpl\"" including its quotes.
  other_slug.replace(other_slug.find("\"tmpl\""), 6, "\"gone\"");
  // A cache whose models member is not an array reads as lacking the template, not as a type
  // error. Once CODEX_HOME is set, it is used even when its folder lacks the cache, and HOME is
  // not consulted.
  const Case cases[] = {
      {"slug not in the cache", "", codex_home(), other_slug,
       "Codex model cache does not contain template gone"},
      {"models not an array", R"({"models":{"slug":"tmpl"}})", codex_home(), kProvider,
       "Codex model cache does not contain template tmpl"},
      {"cache not JSON", "{", codex_home(), kProvider,
       "invalid Codex model cache " + cache + ": EOF while parsing an object at line 1 column 1"},
      {"CODEX_HOME set: HOME not consulted", "",
       fixed_environment(
           {{"CODEX_HOME", (dir.path() / "none").string()}, {"HOME", dir.path().string()}}),
       kProvider,
       "failed to read Codex model metadata template " +
           (dir.path() / "none/models_cache.json").string() + ": No such file or directory"},
      {"neither variable", "", fixed_environment({}), kProvider,
       "HOME is unset; cannot locate Codex model metadata"},
      {"a claude provider", "", codex_home(), R"({"driver":"claude"})",
       "claude provider cannot build a codex model catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so a broken cache from one case never reaches the next.
    std::ofstream(dir.path() / "models_cache.json")
        << (c.cache_text.empty() ? kCache : c.cache_text);
    auto built = codex_model_catalog(entry(c.provider), c.environment);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().full(), c.expected);
  }
}

// With only HOME set, the cache is found under HOME/.codex.
TEST_F(CodexModelCatalog, HomeLeadsToTheCodexFolder) {
  std::filesystem::create_directories(dir.path() / "home/.codex");
  std::filesystem::rename(dir.path() / "models_cache.json",
                          dir.path() / "home/.codex/models_cache.json");
  auto built = codex_model_catalog(entry(kProvider),
                                   fixed_environment({{"HOME", (dir.path() / "home").string()}}));
  ASSERT_TRUE(built) << built.error().full();
  EXPECT_EQ((*built.value())["models"].size(), 3u);
}

TEST(CodexModelCatalogOverride, QuotesThePathAsATomlString) {
  // A path with a space and a double quote becomes a quoted TOML string with the quote escaped.
  EXPECT_EQ(codex_model_catalog_override("/p/a b\".json"), R"(model_catalog_json="/p/a b\".json")");
}

TEST(ModelListing, CamelCaseWithNullForUnset) {
  auto config =
      entry(R"({"driver":"claude","models":{"y":{"tool_calls":false,"context_window":5},"x":{}}})");
  // Models appear in id order, x then y. Keys are camelCase, unset values are null, empty lists
  // stay [], and displayName falls back to the id.
  EXPECT_EQ(
      support::json::to_text(config.models()),
      R"([{"contextWindow":null,"defaultReasoningEffort":null,"description":null,"displayName":"x","inputModalities":[],"maxOutputTokens":null,"parallelToolCalls":null,"reasoningEfforts":[],"structuredOutput":null,"toolCalls":null,"value":"x"},)"
      R"({"contextWindow":5,"defaultReasoningEffort":null,"description":null,"displayName":"y","inputModalities":[],"maxOutputTokens":null,"parallelToolCalls":null,"reasoningEfforts":[],"structuredOutput":null,"toolCalls":false,"value":"y"}])");
}

}  // namespace
}  // namespace session_engine::provider
