// The providers file: which tiny files are accepted, and the exact message of
// each one that is not.

#include <gtest/gtest.h>

#include <string>

#include "session-engine/provider/registry.hpp"

namespace session_engine::provider {
namespace {

// "ok", or the whole error chain.
std::string outcome(const std::string& text) {
  // full() gives the whole chain with the context first, e.g. "invalid providers config JSON: EOF
  // while parsing ...".
  auto registry = parse(text);
  return registry ? "ok" : registry.error().full();
}

// A valid Codex provider entry, with `extra` members added inside its model.
std::string codex_entry(const std::string& model_members = "") {
  // The entry passes every codex check: it has base_url, a default model "m" that exists,
  // context_window 1000 and the text modality. The model's closing braces follow `model_members`,
  // so extras must start with a comma, e.g. `,"tool_calls":false`. Cases that need a
  // provider-level member cut the last '}' with substr and append their own member and brace.
  return R"({"driver":"codex","base_url":"http://127.0.0.1:9/v1","default_model":"m",)"
         R"("models":{"m":{"context_window":1000,"input_modalities":["text"])" +
         model_members + "}}}";
}

// `rest` is placed just before "providers", so it must end with a comma, e.g. `"builtin":false,`.
std::string v2(const std::string& providers, const std::string& rest = "") {
  return R"({"version":2,)" + rest + R"("providers":{)" + providers + "}}";
}

// One row: a label for SCOPED_TRACE, the whole file text, and either "ok" or the exact full error.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

// Decode failures carry a line and column pointing at the offending value in the original text.
// Validation failures carry no position and name the provider and model instead, so the two kinds
// can be told apart by their prefix.
TEST(ProvidersFile, AcceptsOrRefusesEachTinyFile) {
  // A "version" of any type selects the current form, so its type errors are v2 errors.
  // {"version":7} fails on the missing providers field because the number is checked after
  // decoding. With "zz" and a bad "builtin", builtin is reported, at its column in the text. A
  // repeated "version" keeps the last value. An entry given as an array is accepted for claude but
  // too short for codex, as is a two-number price. ["big","big"] is reported as unsupported, not
  // duplicate.
  const Case cases[] = {
      {"version 2, nothing else", R"({"version":2,"providers":{}})", "ok"},
      {"not JSON", "{",
       "invalid providers config JSON: EOF while parsing an object at line 1 column 1"},
      {"version as text", R"({"version":"2","providers":{}})",
       "invalid providers config v2: invalid type: string \"2\", expected u32 at line 1 column 12"},
      {"version null", R"({"version":null,"providers":{}})",
       "invalid providers config v2: invalid type: null, expected u32 at line 1 column 12"},
      {"version 3", R"({"version":3,"providers":{}})", "unsupported providers config version 3"},
      {"version past u32", R"({"version":4294967296,"providers":{}})",
       "invalid providers config v2: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 12"},
      {"version checked after decoding", R"({"version":7})",
       "invalid providers config v2: missing field `providers` at line 1 column 1"},
      {"unknown key beside version, before a bad one in key order",
       R"({"version":2,"providers":{},"zz":1,"builtin":"no"})",
       "invalid providers config v2: invalid type: string \"no\", expected a boolean at line 1 "
       "column 46"},
      {"unknown top-level key", R"({"version":2,"providers":{},"extra":1})",
       "invalid providers config v2: unknown field `extra`, expected one of `version`, `default`, "
       "`builtin`, `providers` at line 1 column 37"},
      {"builtin false without providers", R"({"version":2,"builtin":false,"providers":{}})",
       "providers config sets builtin=false but defines no providers, so no session could ever "
       "run"},
      {"builtin false with a provider", v2(R"("a":{"driver":"claude"})", R"("builtin":false,)"),
       "ok"},
      {"default null", v2("", R"("default":null,)"),
       "invalid providers config v2: invalid type: null, expected struct ProviderDefaults at line "
       "1 "
       "column 24"},
      {"legacy: no version",
       R"({"default":"a","providers":{"a":{"base_url":"http://x","model":"m"}}})", "ok"},
      {"legacy: a current-form key", R"({"builtin":true,"providers":{}})",
       "invalid legacy providers config: unknown field `builtin`, expected `default` or "
       "`providers` at line 1 column 12"},
      {"legacy: empty object", "{}",
       "invalid legacy providers config: missing field `providers` at line 1 column 1"},
      {"legacy: empty array", "[]",
       "invalid legacy providers config: invalid length 1, expected struct ProvidersFileV1 with 2 "
       "elements at line 1 column 1"},
      {"legacy: a number", "5",
       "invalid legacy providers config: invalid type: integer `5`, expected struct "
       "ProvidersFileV1 at line 1 column 1"},
      {"legacy: an unknown entry key", R"({"providers":{"a":{"driver":"claude"}}})",
       "invalid legacy providers config: unknown field `driver`, expected one of `base_url`, "
       "`auth_token`, `api_key`, `model`, `small_fast_model` at line 1 column 29"},
      {"legacy default must exist", R"({"default":"b","providers":{"a":{}}})",
       "default claude provider b is not defined"},
      {"repeated key: the last wins", R"({"version":3,"version":2,"providers":{}})", "ok"},
      {"driver by case", v2(R"("a":{"driver":"Claude","zzz":1})"),
       "invalid providers config v2: unknown variant `Claude`, expected `claude` or `codex` at "
       "line 1 column 41"},
      {"codex without base_url, with an unknown key", v2(R"("a":{"driver":"codex","zzz":1})"),
       "invalid providers config v2: unknown field `zzz`, expected one of `name`, "
       "`model_template`, `base_url`, `wire_api`, `api_key`, `api_key_env`, `http_headers`, "
       "`env_http_headers`, `query_params`, `supports_websockets`, `request_max_retries`, "
       "`stream_max_retries`, `default_model`, `models` at line 1 column 55"},
      {"codex without base_url", v2(R"("a":{"driver":"codex","default_model":"m","models":{}})"),
       "invalid providers config v2: missing field `base_url` at line 1 column 31"},
      {"codex as a short array", v2(R"("a":["codex"])"),
       "invalid providers config v2: invalid length 2, expected struct variant "
       "ProviderConfig::Codex with 14 elements at line 1 column 31"},
      {"claude as an array", v2(R"("a":["claude"])"), "ok"},
      {"wire_api null",
       v2(R"("a":{"driver":"codex","base_url":"u","wire_api":null,"default_model":"m","models":{}})"),
       "invalid providers config v2: invalid type: null, expected a string at line 1 column 75"},
      {"retries below zero", v2(R"("a":{"driver":"codex","request_max_retries":-1})"),
       "invalid providers config v2: invalid value: integer `-1`, expected u64 at line 1 column "
       "71"},
      {"model null", v2(R"("a":{"driver":"claude","models":{"m":null}})"),
       "invalid providers config v2: invalid type: null, expected struct ProviderModel at line 1 "
       "column 64"},
      {"modalities null", v2(R"("a":{"driver":"claude","models":{"m":{"input_modalities":null}}})"),
       "invalid providers config v2: invalid type: null, expected a sequence at line 1 column 84"},
      {"context window as a float",
       v2(R"("a":{"driver":"claude","models":{"m":{"context_window":2e5}}})"),
       "invalid providers config v2: invalid type: floating point `200000.0`, expected u64 at line "
       "1 column 82"},
      {"price without cached_input",
       v2(R"("a":{"driver":"claude","models":{"m":{"price":{"input":3,"output":15}}}})"),
       "invalid providers config v2: missing field `cached_input` at line 1 column 73"},
      {"price as a short array", v2(R"("a":{"driver":"claude","models":{"m":{"price":[3,0.3]}}})"),
       "invalid providers config v2: invalid length 3, expected struct ModelPrice with 4 elements "
       "at line 1 column 73"},
      {"header value not text", v2(R"("a":{"driver":"codex","http_headers":{"X":1}})"),
       "invalid providers config v2: invalid type: integer `1`, expected a string at line 1 "
       "column 69"},

      // Validation.
      {"ids of letters, digits, '-' and '_'",
       v2(R"("A-z_9":{"driver":"claude"},"7":{"driver":"claude"})"), "ok"},
      {"id with a space", v2(R"("a b":{"driver":"claude"})"),
       "provider id \"a b\" must contain only ASCII letters, digits, '-' or '_'"},
      {"id with a dot", v2(R"("a.b":{"driver":"claude"})"),
       "provider id \"a.b\" must contain only ASCII letters, digits, '-' or '_'"},
      {"id with a quote", v2(R"("a\"b":{"driver":"claude"})"),
       "provider id \"a\\\"b\" must contain only ASCII letters, digits, '-' or '_'"},
      {"empty id", v2(R"("":{"driver":"claude"})"),
       "provider id \"\" must contain only ASCII letters, digits, '-' or '_'"},
      {"non-ASCII id", v2(R"("é":{"driver":"claude"})"),
       "provider id \"é\" must contain only ASCII letters, digits, '-' or '_'"},
      {"efforts: allowed, in order",
       v2(R"("c":)" +
          codex_entry(R"(,"reasoning_efforts":["low","high"],"default_reasoning_effort":"high")")),
       "ok"},
      {"efforts: upper case", v2(R"("c":)" + codex_entry(R"(,"reasoning_efforts":["High"])")),
       "provider c model m has unsupported reasoning effort High"},
      {"efforts: duplicated",
       v2(R"("c":)" + codex_entry(R"(,"reasoning_efforts":["high","high"])")),
       "provider c model m has an empty or duplicate reasoning effort"},
      {"efforts: unknown twice fails as unknown",
       v2(R"("c":)" + codex_entry(R"(,"reasoning_efforts":["big","big"])")),
       "provider c model m has unsupported reasoning effort big"},
      {"efforts: empty", v2(R"("c":)" + codex_entry(R"(,"reasoning_efforts":[""])")),
       "provider c model m has an empty or duplicate reasoning effort"},
      {"default effort not listed",
       v2(R"("c":)" + codex_entry(R"(,"default_reasoning_effort":"low")")),
       "provider c model m default reasoning effort low is not supported"},
      {"compaction limit at the context window",
       v2(R"("c":)" + codex_entry(R"(,"auto_compact_token_limit":1000)")), "ok"},
      {"compaction limit past the context window",
       v2(R"("c":)" + codex_entry(R"(,"auto_compact_token_limit":1001)")),
       "provider c model m auto_compact_token_limit exceeds context_window"},
      {"context window of 2^63",
       v2(R"("c":{"driver":"codex","base_url":"u","default_model":"m","models":{"m":{"context_window":9223372036854775808,"input_modalities":["text"]}}})"),
       "codex provider c model m context_window exceeds Codex's integer range"},
      {"context window of 2^63 - 1",
       v2(R"("c":{"driver":"codex","base_url":"u","default_model":"m","models":{"m":{"context_window":9223372036854775807,"input_modalities":["text"]}}})"),
       "ok"},
      {"codex model without a context window",
       v2(R"("c":{"driver":"codex","base_url":"u","default_model":"m","models":{"m":{"input_modalities":["text"]}}})"),
       "codex provider c model m must define context_window"},
      {"zero context window", v2(R"("a":{"driver":"claude","models":{"m":{"context_window":0}}})"),
       "provider a model m has a zero context_window"},
      {"modalities image and text",
       v2(R"("c":)" + codex_entry(R"(,"input_modalities":["image","text"])")), "ok"},
      {"modalities image alone", v2(R"("c":)" + codex_entry(R"(,"input_modalities":["image"])")),
       "codex provider c model m must support the text input modality"},
      {"modalities with video",
       v2(R"("c":)" + codex_entry(R"(,"input_modalities":["text","video","x"])")),
       "codex provider c model m has unsupported input modality video"},
      {"tool calls off", v2(R"("c":)" + codex_entry(R"(,"tool_calls":false)")),
       "codex provider c model m must support tool calls"},
      {"prices zero, negative zero and positive",
       v2(R"("a":{"driver":"claude","models":{"m":{"price":{"input":0,"cached_input":-0.0,"output":1.5}}}})"),
       "ok"},
      {"negative price",
       v2(R"("a":{"driver":"claude","models":{"m":{"price":{"input":0,"cached_input":0,"output":-1}}}})"),
       "provider a model m has a negative or unreadable price"},
      {"both claude secrets",
       v2(R"("a":{"driver":"claude","auth_token":"t","auth_token_env":"T"})"),
       "provider a cannot set both auth_token and auth_token_env"},
      {"both codex key secrets",
       v2(R"("c":)" + codex_entry().substr(0, codex_entry().size() - 1) +
          R"(,"api_key":"k","api_key_env":"K"})"),
       "provider c cannot set both api_key and api_key_env"},
      {"empty secret variable name", v2(R"("a":{"driver":"claude","api_key_env":""})"),
       "provider a has an empty api_key_env"},
      {"claude default model outside its models",
       v2(R"("a":{"driver":"claude","default_model":"x","models":{"m":{}}})"),
       "provider a default model x is not configured"},
      {"claude default model, no models", v2(R"("a":{"driver":"claude","default_model":"x"})"),
       "ok"},
      {"codex wire api",
       v2(R"("c":)" + codex_entry().substr(0, codex_entry().size() - 1) + R"(,"wire_api":"chat"})"),
       "codex provider c wire_api must be responses, got chat"},
      {"codex without models",
       v2(R"("c":{"driver":"codex","base_url":"u","default_model":"m","models":{}})"),
       "codex provider c must configure at least one model"},
      {"claude default naming a codex provider",
       v2(R"("c":)" + codex_entry(), R"("default":{"claude":"c"},)"),
       "default claude provider c uses the codex driver"},
      {"codex default naming a claude provider",
       v2(R"("a":{"driver":"claude"})", R"("default":{"codex":"a"},)"),
       "default codex provider a uses the claude driver"},
      {"codex default naming nobody",
       v2(R"("a":{"driver":"claude"})", R"("default":{"codex":"zz"},)"),
       "default codex provider zz is not defined"},
  };
  // SCOPED_TRACE names the row and the text is printed on a mismatch; EXPECT rather than ASSERT
  // lets every row run even after one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.expected) << c.text;
  }
}

// A legacy entry becomes a claude provider with an empty model table, and its `model` becomes
// default_model. The legacy form always allows builtin sessions and has no codex default.
TEST(ProvidersFile, LegacyEntriesBecomeClaudeProviders) {
  auto registry =
      parse(R"({"default":"a","providers":{"a":{"base_url":"http://x","model":"m"},"b":{}}})");
  ASSERT_TRUE(registry) << registry.error().full();
  EXPECT_TRUE(registry.value().builtin());
  EXPECT_EQ(registry.value().defaults().claude, "a");
  EXPECT_EQ(registry.value().defaults().codex, std::nullopt);
  const ProviderConfig* a = registry.value().get("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->claude(), nullptr);
  EXPECT_EQ(a->claude()->base_url, "http://x");
  EXPECT_EQ(a->claude()->default_model, "m");
  EXPECT_TRUE(a->claude()->models.empty());
  // An empty model table accepts any model id, which is also why the legacy default model is never
  // checked.
  EXPECT_TRUE(a->has_model("anything"));
}

TEST(ProvidersFile, CurrentFormDefaultsAndDecodedValues) {
  // A null tool_calls decodes to nullopt, which check_codex accepts because only an explicit false
  // fails.
  auto registry =
      parse(v2(R"("c":)" + codex_entry(R"(,"tool_calls":null)"), R"("default":{"codex":"c"},)"));
  ASSERT_TRUE(registry) << registry.error().full();
  const CodexProvider* c = registry.value().get("c")->codex();
  ASSERT_NE(c, nullptr);
  // Omitted members take defaults: wire_api is "responses", websockets are off and there is no
  // retry count.
  EXPECT_EQ(c->wire_api, "responses");
  EXPECT_FALSE(c->supports_websockets);
  EXPECT_EQ(c->request_max_retries, std::nullopt);
  EXPECT_EQ(c->models.at("m").tool_calls, std::nullopt);
  // serialize writes both drivers, with null for the unset one.
  EXPECT_EQ(registry.value().defaults().serialize(), R"({"claude":null,"codex":"c"})");
}

// Ids given as b, a, B come back as B, a, b, because byte order puts upper-case letters first;
// names and sorted_names follow the same order.
TEST(ProviderRegistry, ListsSortedAndAnswersModelQuestions) {
  auto registry = parse(v2(
      R"("b":{"driver":"claude","models":{"m":{"reasoning_efforts":["low"]},"n":{}}},"a":{"driver":"claude"},"B":{"driver":"claude"})"));
  ASSERT_TRUE(registry) << registry.error().full();
  EXPECT_EQ(registry.value().names(), (std::vector<std::string>{"B", "a", "b"}));
  auto sorted = registry.value().sorted_names();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[2].first, "b");
  // Both pointers refer to the same entry inside the registry.
  EXPECT_EQ(sorted[2].second, registry.value().get("b"));
  // Lookup is byte for byte, so "A" misses even though "a" exists.
  EXPECT_EQ(registry.value().get("A"), nullptr);

  // Entry b lists m with the single effort "low" and n with none. has_model refuses an unlisted
  // id, while model_allows_value lets an unlisted model or an effort-less model take any value.
  const ProviderConfig& b = *registry.value().get("b");
  EXPECT_TRUE(b.has_model("m"));
  EXPECT_FALSE(b.has_model("x"));
  // Listed efforts restrict the values: m lists only "low", so "high" is refused.
  EXPECT_TRUE(b.model_allows_value("m", "low"));
  EXPECT_FALSE(b.model_allows_value("m", "high"));
  EXPECT_TRUE(b.model_allows_value("n", "high"));  // lists no efforts
  EXPECT_TRUE(b.model_allows_value("x", "high"));  // not listed
}

}  // namespace
}  // namespace session_engine::provider
