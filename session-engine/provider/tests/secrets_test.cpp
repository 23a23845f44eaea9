// What a provider becomes for a claude child (endpoint values) and for a
// codex child (configuration overrides and variables).

#include "session-engine/provider/secrets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/provider/registry.hpp"
#include "support/json/writer.hpp"
#include "session-engine/provider/tests/entry.hpp"

namespace session_engine::provider {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using fixtures::entry;

// Each case builds an entry from JSON, resolves it against the case's own environment map, and
// compares either the four fields joined with '|' or the error's full text. For example, "-||k|s"
// reads as base_url absent, auth_token an empty literal that is kept, api_key "k" and
// small_fast_model "s".
TEST(ClaudeEnv, ResolvesEachSecretFromTheFileOrTheEnvironment) {
  struct Case {
    const char* name;
    std::string provider;
    std::map<std::string, std::string> environment;
    std::string
        expected;  // base_url|auth_token|api_key|small_fast_model, "-" for absent; or the error
  };
  const Case cases[] = {
      {"base url only: everything else absent",
       R"({"driver":"claude","base_url":"http://b"})",
       {},
       "http://b|-|-|-"},
      {"literal secrets, empty literal kept",
       R"({"driver":"claude","auth_token":"","api_key":"k","small_fast_model":"s"})",
       {},
       "-||k|s"},
      {"variable set to the empty text",
       R"({"driver":"claude","auth_token_env":"TOKEN"})",
       {{"TOKEN", ""}},
       "-||-|-"},
      {"variable set",
       R"({"driver":"claude","api_key_env":"KEY"})",
       {{"KEY", "sk-1"}},
       "-|-|sk-1|-"},
      {"variable unset",
       R"({"driver":"claude","auth_token_env":"TOKEN"})",
       {},
       "required provider secret environment variable TOKEN is unset: environment variable not "
       "found"},
      {"variable not UTF-8",
       R"({"driver":"claude","api_key_env":"KEY"})",
       {{"KEY", "\xff"}},
       "required provider secret environment variable KEY is unset: environment variable was not "
       "valid unicode"},
      {"a codex provider",
       R"({"driver":"codex","base_url":"u","default_model":"m","models":{"m":{"context_window":1,"input_modalities":["text"]}}})",
       {},
       "codex provider cannot be used by claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment comes only from the case's map, so variables of the test process play no
    // part in the result.
    auto env = claude_env(entry(c.provider), fixed_environment(c.environment));
    // A failed resolution has no fields, so only its error text is checked against `expected`.
    if (!env) {
      EXPECT_EQ(env.error().full(), c.expected);
      continue;
    }
    // An absent value shows as "-" and an empty one as nothing, so the case "variable set to the
    // empty text" reads "-||-|-", not "-|-|-|-".
    auto show = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    const auto& e = env.value();
    EXPECT_EQ(show(e.base_url) + "|" + show(e.auth_token) + "|" + show(e.api_key) + "|" +
                  show(e.small_fast_model),
              c.expected);
    // Every case that resolves also expects no model and clear_inherited set, whatever its
    // provider JSON holds.
    EXPECT_EQ(e.model, std::nullopt);
    EXPECT_TRUE(e.clear_inherited);
  }
}

TEST(ClaudeEnv, RefusesBothFormsOfOneSecret) {
  // The registry never holds such an entry; a hand-made one is refused.
  ClaudeProvider both;
  // Both forms of api_key are set at once.
  both.api_key = "k";
  both.api_key_env = "K";
  // K is present in the environment, so the error comes from the clash itself and not from a
  // missing variable.
  auto env = claude_env(ProviderConfig(both), fixed_environment({{"K", "v"}}));
  ASSERT_FALSE(env);
  EXPECT_EQ(
      env.error().full(),
      "provider sets both a literal secret and its environment variable; only one is allowed");
}

// Builds a codex provider with base URL, default model "m" and model "m" at context_window 1000.
// `members` is spliced before "models", so it must end with a comma. `model` is spliced inside m's
// object, after input_modalities, so it must start with a comma.
std::string codex(const std::string& members, const std::string& model = "") {
  return R"({"driver":"codex","base_url":"http://127.0.0.1:9/v1","default_model":"m",)" + members +
         R"("models":{"m":{"context_window":1000,"input_modalities":["text"])" + model + "}}}";
}

// Overrides are compared as exact text, so the expected strings fix both the keys' byte order and
// every member's presence. `env` is compared as an ordered list of pairs.
TEST(CodexOverrides, BuildsTheProviderTableAndTheChildVariables) {
  struct Case {
    const char* name;
    std::string provider;
    std::string id;
    std::string overrides;
    Pairs env;
  };
  const Case cases[] = {
      {"plain: name falls back to the id, two keys",
       codex(""),
       "p",
       R"({"model_context_window":1000,"model_providers.p":{"base_url":"http://127.0.0.1:9/v1","name":"p","supports_websockets":false,"wire_api":"responses"}})",
       {}},
      {"named, retries, query, compaction limit",
       codex(
           R"("name":"P","request_max_retries":0,"stream_max_retries":3,"query_params":{"v":"1"},"supports_websockets":true,)",
           R"(,"auto_compact_token_limit":900)"),
       "p",
       R"({"model_auto_compact_token_limit":900,"model_context_window":1000,"model_providers.p":{"base_url":"http://127.0.0.1:9/v1","name":"P","query_params":{"v":"1"},"request_max_retries":0,"stream_max_retries":3,"supports_websockets":true,"wire_api":"responses"}})",
       {}},
      {"key from a variable: named, not copied",
       codex(R"("api_key_env":"MY_KEY",)"),
       "p",
       R"({"model_context_window":1000,"model_providers.p":{"base_url":"http://127.0.0.1:9/v1","env_key":"MY_KEY","name":"p","supports_websockets":false,"wire_api":"responses"}})",
       {}},
      {"literal key first, then headers by name; a literal header wins over its variable",
       codex(
           R"("api_key":"sk-x","http_headers":{"X-B":"b","X-A":"a"},"env_http_headers":{"X-A":"OLD","X-C":"C_VAR"},)"),
       "p",
       R"({"model_context_window":1000,"model_providers.p":{"base_url":"http://127.0.0.1:9/v1","env_http_headers":{"X-A":"FERNHOLLOW_CODEX_PROVIDER_HEADER_0","X-B":"FERNHOLLOW_CODEX_PROVIDER_HEADER_1","X-C":"C_VAR"},"env_key":"FERNHOLLOW_CODEX_PROVIDER_API_KEY","name":"p","supports_websockets":false,"wire_api":"responses"}})",
       {{"FERNHOLLOW_CODEX_PROVIDER_API_KEY", "sk-x"},
        {"FERNHOLLOW_CODEX_PROVIDER_HEADER_0", "a"},
        {"FERNHOLLOW_CODEX_PROVIDER_HEADER_1", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `id` becomes the key under model_providers, and "m" is the model asked for, whose
    // context_window becomes model_context_window.
    auto out = codex_config_overrides(entry(c.provider), c.id, "m");
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(support::json::to_text(out.value().overrides), c.overrides);
    // In the last case the literal API key comes first, then headers numbered by sorted name: X-A
    // is 0 and X-B is 1. X-A's literal replaces its OLD variable, while X-C keeps C_VAR untouched
    // and adds no pair.
    EXPECT_EQ(out.value().env, c.env);
  }
}

TEST(CodexOverrides, AProviderIdThatIsNoBareKeyIsQuoted) {
  // The registry refuses such ids; the key stays one key all the same.
  auto config = entry(codex(""));
  // The id holds a quote and a dot; it must come out as one quoted segment, not be split at the
  // dot or close its quotes early.
  auto out = codex_config_overrides(config, "a\"b.c", "m");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out.value().overrides.contains(R"(model_providers."a\"b.c")"))
      << out.value().overrides.dump();
}

// Three refusals: a claude entry, a model not listed under models, and a model whose
// context_window was never set.
TEST(CodexOverrides, Failures) {
  auto claude = entry(R"({"driver":"claude"})");
  EXPECT_EQ(codex_config_overrides(claude, "p", "m").error().full(),
            "claude provider cannot be used by codex");
  EXPECT_EQ(codex_config_overrides(entry(codex("")), "p", "zz").error().full(),
            "model zz is not configured for p");
  CodexProvider hand_made;
  // A default ProviderModel has no context_window, which only a hand-built config can reach here.
  hand_made.models["m"] = ProviderModel{};
  EXPECT_EQ(codex_config_overrides(ProviderConfig(hand_made), "p", "m").error().full(),
            "codex provider p model m has no context_window");
}

}  // namespace
}  // namespace session_engine::provider
