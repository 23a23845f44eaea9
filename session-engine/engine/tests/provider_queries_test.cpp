/*
 * Table-driven tests for the engine's provider queries: settling a new session's driver, provider,
 * model, effort and permission bypass from what is requested, what the user has stored and a
 * provider registry; checking stored defaults; resolving and describing providers; the provider
 * catalogue's JSON; claude's provider environment; choosing a catalogue model; parsing driver
 * names; and converting seconds and nanoseconds to milliseconds. Every test builds its registry
 * from one JSON text through `registry()`, optionally with extra top-level members spliced in
 * before "providers". Table rows run under SCOPED_TRACE so a failure names its case, and refusals
 * are compared by their exact full text.
 */
#include "session-engine/engine/provider_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "session-engine/engine/time_delta.hpp"
#include "session-engine/harness/harness_actor.hpp"

namespace provider_queries_test {
namespace {

using nlohmann::json;
using session_engine::engine::Driver;
using session_engine::engine::NewSessionSettings;
using session_engine::engine::UserDefaults;
namespace engine = session_engine::engine;
namespace provider = session_engine::provider;

// Three providers of both drivers: `cl` (claude, a default model, a table
// whose `sonnet` lists efforts), `cl-table` (claude, a table, no default
// model, listed out of name order), `cl-open` (claude, no table) and `cx`
// (codex, its `gpt-a` lists one effort).
provider::ProviderRegistry registry(const std::string& rest = "") {
  // The text is `{"version":2,` plus `rest` plus the providers object, so `rest` must be empty or
  // a run of members ending in a comma, such as R"("builtin":false,)".
  const std::string text = R"({"version":2,)" + rest + R"("providers":{
    "cl":{"driver":"claude","base_url":"http://c","default_model":"sonnet",
          "models":{"sonnet":{"reasoning_efforts":["low","high"]},"opus":{}}},
    "cl-table":{"driver":"claude","models":{"zeta":{},"alpha":{}}},
    "cl-open":{"driver":"claude","name":"Open"},
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"],"reasoning_efforts":["medium"]},
                    "gpt-b":{"context_window":1000,"input_modalities":["text"]}}}}})";
  auto parsed = provider::parse(text);
  // A registry text that fails to parse throws with the parser's full message, so the test fails
  // as an uncaught exception instead of running on an empty registry.
  if (!parsed) throw std::runtime_error(parsed.error().full());
  return std::move(parsed).value();
}

// One row of the settlement table: a case name for the trace, the registry prefix, the request,
// the stored defaults, and either the expected settings or the exact refusal.
struct SettingsCase {
  const char* name;
  std::string registry_rest;  // "default" and "builtin" members
  UserDefaults requested;
  UserDefaults defaults;
  // The settings, or the refusal's text.
  std::optional<NewSessionSettings> settings;
  // Empty whenever `settings` is set; only read when `settings` is empty.
  std::string refusal;
};

// Builds an expected result with the driver first for readability; the braces fill
// NewSessionSettings in its own member order, with the driver fourth.
NewSessionSettings settled(Driver driver, std::optional<std::string> provider,
                           std::optional<std::string> model,
                           std::optional<std::string> effort = std::nullopt,
                           bool skip_permissions = false) {
  return {std::move(provider), std::move(model), std::move(effort), driver, skip_permissions};
}

// The rows trace the precedence. Driver: the requested one, else a stored one that parses, else
// the requested provider's, else claude. Provider: a requested one must exist for that driver or
// the request is refused; a stored one is dropped if missing or of the other driver; then the
// registry default. Model: a requested one must be in the provider's table if it has one; a stored
// one is dropped if not offered; then the provider's default. Effort: checked only against a model
// that lists efforts; a stored one that fails is dropped.
TEST(NewSessionSettings, SettleDriverProviderModelAndEffortOrRefuseWithTheExactText) {
  const std::string no_defaults;
  // Gives each driver a registry default provider, used when neither the request nor the stored
  // defaults settle one.
  const std::string both_defaults = R"("default":{"claude":"cl","codex":"cx"},)";
  // For example, "a stored provider of the other driver": codex is requested, stored `cl` is a
  // claude provider and is dropped, the codex default `cx` is taken, and its default model `gpt-a`
  // follows.
  const std::vector<SettingsCase> cases = {
      {"nothing anywhere", no_defaults, {}, {}, settled(Driver::claude, {}, {}), ""},
      {"a codex provider requested names the driver",
       no_defaults,
       {.provider = "cx"},
       {},
       settled(Driver::codex, "cx", "gpt-a"),
       ""},
      {"a stored default driver goes before the requested provider's",
       no_defaults,
       {.provider = "cx"},
       {.driver = "claude"},
       std::nullopt,
       "unknown claude provider: cx"},
      {"requested driver and a provider of the other driver",
       no_defaults,
       {.driver = "claude", .provider = "cx"},
       {},
       std::nullopt,
       "unknown claude provider: cx"},
      {"codex driver and a claude provider",
       no_defaults,
       {.driver = "codex", .provider = "cl"},
       {},
       std::nullopt,
       "unknown codex provider: cl"},
      {"a requested provider that is missing",
       no_defaults,
       {.provider = "gone"},
       {},
       std::nullopt,
       "unknown claude provider: gone"},
      {"the codex driver and no provider anywhere",
       no_defaults,
       {.driver = "codex"},
       {},
       settled(Driver::codex, {}, {}),
       ""},
      {"the codex driver and a provider that is missing",
       no_defaults,
       {.driver = "codex", .provider = "gone"},
       {},
       std::nullopt,
       "unknown codex provider: gone"},
      {"a requested codex model the table lacks",
       no_defaults,
       {.provider = "cx", .model = "gpt-z"},
       {},
       std::nullopt,
       "model gpt-z is not configured for provider cx"},
      {"a requested effort the codex model lists",
       no_defaults,
       {.provider = "cx", .effort = "medium"},
       {},
       settled(Driver::codex, "cx", "gpt-a", "medium"),
       ""},
      {"a requested effort the codex model does not list",
       no_defaults,
       {.provider = "cx", .effort = "high"},
       {},
       std::nullopt,
       "reasoning effort high is not configured for model gpt-a on provider cx"},
      {"a requested effort for a codex model without efforts",
       no_defaults,
       {.provider = "cx", .model = "gpt-b", .effort = "xhigh"},
       {},
       settled(Driver::codex, "cx", "gpt-b", "xhigh"),
       ""},
      {"driver names are not folded",
       no_defaults,
       {.driver = "Claude"},
       {},
       std::nullopt,
       "unknown driver Claude (expected claude or codex)"},
      {"an unusable stored driver is passed over",
       no_defaults,
       {},
       {.driver = "gemini"},
       settled(Driver::claude, {}, {}),
       ""},
      {"a stored provider of the other driver gives way to the registry default",
       both_defaults,
       {.driver = "codex"},
       {.provider = "cl"},
       settled(Driver::codex, "cx", "gpt-a"),
       ""},
      {"a missing stored provider gives way to the registry default",
       both_defaults,
       {},
       {.provider = "gone"},
       settled(Driver::claude, "cl", "sonnet"),
       ""},
      {"a stored provider of the driver is used",
       both_defaults,
       {},
       {.provider = "cl-open"},
       settled(Driver::claude, "cl-open", {}),
       ""},
      {"a requested model the table lists",
       no_defaults,
       {.provider = "cl", .model = "opus"},
       {},
       settled(Driver::claude, "cl", "opus"),
       ""},
      {"a requested model the table lacks",
       no_defaults,
       {.provider = "cl", .model = "haiku"},
       {},
       std::nullopt,
       "model haiku is not configured for provider cl"},
      {"any model on a provider without a table",
       no_defaults,
       {.provider = "cl-open", .model = "whatever"},
       {},
       settled(Driver::claude, "cl-open", "whatever"),
       ""},
      {"a requested model and no provider",
       no_defaults,
       {.model = "m"},
       {},
       settled(Driver::claude, {}, "m"),
       ""},
      {"a stored model the provider offers",
       no_defaults,
       {.provider = "cx"},
       {.model = "gpt-b"},
       settled(Driver::codex, "cx", "gpt-b"),
       ""},
      {"a stored model the provider lacks gives way to its default",
       no_defaults,
       {.provider = "cl"},
       {.model = "haiku"},
       settled(Driver::claude, "cl", "sonnet"),
       ""},
      {"... and to no model on a claude provider without one",
       no_defaults,
       {.provider = "cl-table"},
       {.model = "haiku"},
       settled(Driver::claude, "cl-table", {}),
       ""},
      {"a requested effort the model lists",
       no_defaults,
       {.provider = "cl", .model = "sonnet", .effort = "high"},
       {},
       settled(Driver::claude, "cl", "sonnet", "high"),
       ""},
      {"a requested effort the model does not list",
       no_defaults,
       {.provider = "cl", .effort = "medium"},
       {},
       std::nullopt,
       "reasoning effort medium is not configured for model sonnet on provider cl"},
      {"a requested effort for a model without efforts",
       no_defaults,
       {.provider = "cl", .model = "opus", .effort = "ultra"},
       {},
       settled(Driver::claude, "cl", "opus", "ultra"),
       ""},
      {"a requested effort for a model the table lacks",
       no_defaults,
       {.provider = "cl-open", .model = "m", .effort = "ultra"},
       {},
       settled(Driver::claude, "cl-open", "m", "ultra"),
       ""},
      {"a stored effort the model allows",
       no_defaults,
       {.provider = "cx"},
       {.effort = "medium"},
       settled(Driver::codex, "cx", "gpt-a", "medium"),
       ""},
      {"a stored effort the model does not allow is dropped",
       no_defaults,
       {.provider = "cx"},
       {.effort = "high"},
       settled(Driver::codex, "cx", "gpt-a"),
       ""},
      {"a stored effort without a provider",
       no_defaults,
       {},
       {.effort = "high"},
       settled(Driver::claude, {}, {}, "high"),
       ""},
      {"requested permission bypass over the stored one",
       no_defaults,
       {.skip_permissions = false},
       {.skip_permissions = true},
       settled(Driver::claude, {}, {}),
       ""},
      {"the stored permission bypass",
       no_defaults,
       {},
       {.skip_permissions = true},
       settled(Driver::claude, {}, {}, {}, true),
       ""},
      {"no built-in provider and none named",
       R"("builtin":false,)",
       {},
       {},
       std::nullopt,
       "this daemon has no built-in provider; name one of: cl, cl-open, cl-table, cx"},
      {"no built-in provider but a default one",
       R"("builtin":false,"default":{"claude":"cl"},)",
       {},
       {},
       settled(Driver::claude, "cl", "sonnet"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case keeps one row's "builtin" or "default" members from reaching the
    // next.
    auto result = engine::resolve_new_session(registry(c.registry_rest), c.requested, c.defaults);
    if (c.settings) {
      // Streams the refusal text so an unexpected refusal shows why.
      ASSERT_TRUE(result) << result.error().full();
      // Compares every member, so the permission bypass and an absent model or effort are checked
      // too.
      EXPECT_EQ(result.value(), *c.settings);
    } else {
      ASSERT_FALSE(result);
      // The refusal text is matched in full, including the provider list, which comes out in name
      // order.
      EXPECT_EQ(result.error().full(), c.refusal);
    }
  }
}

// Validates stored defaults on their own: a provider without a stored driver is checked as claude,
// a model is checked against the named provider or else the driver's registry default, and an
// effort without a model is checked against the provider's default model.
TEST(StoredDefaults, AreCheckedAgainstTheProviderTheyNameOrTheDriversDefault) {
  const std::string both_defaults = R"("default":{"claude":"cl","codex":"cx"},)";
  struct Case {
    const char* name;
    std::string registry_rest;
    UserDefaults defaults;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}, ""},
      {"an unknown driver",
       "",
       {.driver = "Codex"},
       "unknown driver Codex (expected claude or codex)"},
      {"a provider of the other driver",
       "",
       {.driver = "codex", .provider = "cl"},
       "unknown codex provider: cl"},
      {"a codex provider without a driver is checked as claude",
       "",
       {.provider = "cx"},
       "unknown claude provider: cx"},
      {"a model the provider lacks",
       "",
       {.provider = "cl", .model = "haiku"},
       "model haiku is not configured for provider cl"},
      {"a model the driver's default provider lacks",
       both_defaults,
       {.driver = "codex", .model = "x"},
       "model x is not configured for provider cx"},
      {"an effort checked against the provider's default model",
       "",
       {.provider = "cl", .effort = "medium"},
       "reasoning effort medium is not configured for model sonnet on provider cl"},
      {"an allowed effort",
       "",
       {.driver = "codex", .provider = "cx", .model = "gpt-a", .effort = "medium"},
       ""},
      {"no built-in check", R"("builtin":false,)", {.model = "anything"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = engine::check_defaults(registry(c.registry_rest), c.defaults);
    // An empty refusal marks a row expected to pass.
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << result.error().full();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), c.refusal);
    }
  }
}

// A missing provider and one of the other driver are refused with different texts; a found one
// carries its name and parsed configuration.
TEST(ProviderQueries, ResolveServeStartModelAndBaseUrl) {
  auto providers = registry(R"("default":{"codex":"cx"},)");
  auto missing = engine::resolve_provider(providers, "gone", Driver::claude);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "unknown provider gone (not in the providers config)");
  auto other = engine::resolve_provider(providers, "cx", Driver::claude);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full(), "provider cx uses the codex driver, not claude");
  auto found = engine::resolve_provider(providers, "cx", Driver::codex);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value().name, "cx");
  EXPECT_EQ(found.value().config.default_model(), "gpt-a");

  // Unknown names answer false here instead of producing an error.
  EXPECT_TRUE(engine::provider_serves_driver(providers, "cl", Driver::claude));
  EXPECT_FALSE(engine::provider_serves_driver(providers, "cl", Driver::codex));
  EXPECT_FALSE(engine::provider_serves_driver(providers, "gone", Driver::claude));

  // Only the registry's "default" member supplies these, and it names no claude provider in this
  // registry.
  EXPECT_EQ(engine::default_provider(providers, Driver::codex), "cx");
  EXPECT_EQ(engine::default_provider(providers, Driver::claude), std::nullopt);

  // The start model is the provider's default model, else the first table model in name order
  // (`cl-table` lists zeta before alpha yet starts on alpha), else none; an unknown provider also
  // gives none.
  EXPECT_EQ(engine::provider_start_model(providers, "cx"), "gpt-a");
  EXPECT_EQ(engine::provider_start_model(providers, "cl"), "sonnet");
  EXPECT_EQ(engine::provider_start_model(providers, "cl-table"), "alpha");  // name order
  EXPECT_EQ(engine::provider_start_model(providers, "cl-open"), std::nullopt);
  EXPECT_EQ(engine::provider_start_model(providers, "gone"), std::nullopt);

  // Only `cl-open` has no base_url; an unknown provider is not reported as lacking one.
  EXPECT_FALSE(engine::provider_lacks_base_url(providers, "cl"));
  EXPECT_TRUE(engine::provider_lacks_base_url(providers, "cl-open"));
  EXPECT_FALSE(engine::provider_lacks_base_url(providers, "cx"));
  EXPECT_FALSE(engine::provider_lacks_base_url(providers, "gone"));

  // A row whose driver is unset counts as a claude row, so its codex provider `cx` is missing
  // until the driver is set to codex; a row with no provider is never missing.
  session_log::SessionRow row;
  row.provider = "cx";
  EXPECT_TRUE(engine::provider_missing(providers, row));  // a claude row
  row.driver = "codex";
  EXPECT_FALSE(engine::provider_missing(providers, row));
  row.provider = "gone";
  EXPECT_TRUE(engine::provider_missing(providers, row));
  row.provider.reset();
  EXPECT_FALSE(engine::provider_missing(providers, row));
}

// Providers sort by name, so `cx` is index 3; a provider without "name" shows its key as
// displayName, and one without a model table lists no models.
TEST(ProviderQueries, CatalogListsProvidersInNameOrderWithMembersInListingOrder) {
  auto text = engine::provider_catalog_text(engine::provider_catalog(registry()));
  auto parsed = json::parse(text);
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0]["name"], "cl");
  EXPECT_EQ(parsed[0]["displayName"], "cl");
  EXPECT_EQ(parsed[1]["name"], "cl-open");
  EXPECT_EQ(parsed[1]["displayName"], "Open");
  EXPECT_EQ(parsed[1]["models"], json::array());
  EXPECT_EQ(parsed[3]["driver"], "codex");
  EXPECT_EQ(parsed[3]["models"][0]["value"], "gpt-a");
  // `rfind(prefix, 0) == 0` is a prefix test on the serialized text, pinning the key order name,
  // displayName, driver, models in the output.
  EXPECT_EQ(text.rfind(R"([{"name":"cl","displayName":"cl","driver":"claude","models":[{)", 0), 0u)
      << text;
}

// `fixed_environment({})` supplies an empty environment, so the result depends only on the
// registry entry.
TEST(ProviderQueries, ClaudeProviderEnvironmentAndTheBuiltInOne) {
  auto env = engine::claude_provider_env(registry(), "cl", provider::fixed_environment({}));
  ASSERT_TRUE(env) << env.error().full();
  EXPECT_EQ(env.value().base_url, "http://c");
  // The claude child is told to drop inherited provider settings when a configured provider is
  // used.
  EXPECT_TRUE(env.value().clear_inherited);
  // A codex provider is refused with the same text `resolve_provider` gives for the wrong driver.
  auto codex = engine::claude_provider_env(registry(), "cx", provider::fixed_environment({}));
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().full(), "provider cx uses the codex driver, not claude");

  // With "builtin" false there is no built-in Anthropic environment, so a default-constructed one
  // comes back.
  EXPECT_EQ(engine::builtin_anthropic_env(registry(R"("builtin":false,)")), claude::AnthropicEnv{});
}

// `settle_catalogue_model` keeps the current model when some entry's "value" equals it exactly,
// else takes the first entry's value if that is a string, else gives none; for instance current
// "z" with first value 3 gives none, while current "b" still matches the second entry past that
// bad first one.
TEST(CatalogueModel, StaysWhenListedElseTakesTheFirstValue) {
  const json three = json::array({{{"value", "a"}}, {{"value", "b"}}, {{"value", "c"}}});
  struct Case {
    const char* name;
    std::optional<std::string> current;
    json catalogue;
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {"listed second", "b", three, "b"},
      {"not listed", "z", three, "a"},
      {"no current model", std::nullopt, three, "a"},
      {"compared exactly", "B", three, "a"},
      {"an empty catalogue", "b", json::array(), std::nullopt},
      {"not an array", "b", json::object(), std::nullopt},
      {"a first value that is a number", "z", json::array({{{"value", 3}}, {{"value", "b"}}}),
       std::nullopt},
      {"a later entry matches past a bad first", "b",
       json::array({{{"value", 3}}, {{"value", "b"}}}), "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::settle_catalogue_model(c.current, c.catalogue), c.model);
  }
}

// Matching is exact: no case folding and no trimming, so "Codex", an empty string and "claude "
// are all refused, while an absent name means claude.
TEST(Driver, NamesAreExactAndAbsenceIsClaude) {
  EXPECT_EQ(engine::parse_driver(std::nullopt).value(), Driver::claude);
  EXPECT_EQ(engine::parse_driver(std::string("claude")).value(), Driver::claude);
  EXPECT_EQ(engine::parse_driver(std::string("codex")).value(), Driver::codex);
  for (const char* name : {"Codex", "", "claude "}) {
    auto parsed = engine::parse_driver(std::string(name));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().full(),
              "unknown driver " + std::string(name) + " (expected claude or codex)");
  }
}

// Fractions of a millisecond are dropped: 1 s plus 999,999,999 ns gives 1,999 ms, not 2,000.
TEST(TimeDelta, HoldsUpToTheLargestMillisecondSpan) {
  EXPECT_EQ(engine::time_delta(300, 0).value(), std::chrono::milliseconds(300'000));
  EXPECT_EQ(engine::time_delta(1, 999'999'999).value(), std::chrono::milliseconds(1999));
  // 9,223,372,036,854,775 s plus 807,000,000 ns is exactly the largest signed 64-bit millisecond
  // count.
  EXPECT_EQ(engine::time_delta(9'223'372'036'854'775, 807'000'000).value().count(),
            std::numeric_limits<std::int64_t>::max());
  // One nanosecond past that limit, or one whole second past it, is refused rather than wrapped.
  for (auto [seconds, nanos] :
       {std::pair<std::uint64_t, std::uint32_t>{9'223'372'036'854'775, 807'000'001},
        {9'223'372'036'854'776, 0}}) {
    auto out = engine::time_delta(seconds, nanos);
    ASSERT_FALSE(out);
    // The refusal carries a fixed prefix followed by the underlying conversion's message.
    EXPECT_EQ(out.error().full(),
              "duration out of range: Source duration value is out of range for the target type");
  }
}

}  // namespace
}  // namespace provider_queries_test
