#pragma once
// The records of the providers file (`--providers`): a provider entry of
// either driver with its models and prices, the per-driver defaults, and the
// two envelopes of the file (the current one with "version", and the legacy
// Claude-only one whose entries are `claude::AnthropicEnv` records).
//
// Every record is strict: a key its table does not name fails with
// "unknown field `k`, expected …", and JSON null counts as absent only for
// optional kinds (std::optional members); lists, maps, flags and required
// texts refuse it. The file is decoded after it was read into a tree whose
// objects are put in key order with the last of repeated keys kept
// (`support::json::canonicalize`), so of several faults in one object the
// first in key order is reported, and a missing required key only once every
// present key was accepted.
//
// Each record may also be written as an array of its field values in
// declaration order (a provider entry then starts with its driver); a field
// that may be absent may also be missing at the end of such an array.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/provider/driver.hpp"
#include "support/json/record.hpp"

namespace session_engine::provider {

// Prices in US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double cached_input = 0;
  std::optional<double> cache_write;  // when absent, cache writes cost `input`
  double output = 0;
};

// What the file says of one model of a provider; the model id is its key.
struct ProviderModel {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_window;  // tokens; required for Codex models
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> auto_compact_token_limit;
  std::vector<std::string> input_modalities;  // "text", "image", "audio"; file order
  std::optional<bool> tool_calls;             // three states
  std::optional<bool> parallel_tool_calls;
  std::optional<bool> structured_output;
  std::vector<std::string> reasoning_efforts;  // file order
  std::optional<std::string> default_reasoning_effort;
  std::optional<ModelPrice> price;
};

// Models by id, in byte order of the ids.
using ModelTable = std::map<std::string, ProviderModel>;
// Header or parameter names to texts, in byte order of the names.
using TextMap = std::map<std::string, std::string>;

// A provider that `claude` runs on: an Anthropic-compatible endpoint.
struct ClaudeProvider {
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> auth_token_env;  // daemon variable holding the token
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_env;  // daemon variable holding the key
  std::optional<std::string> small_fast_model;
  std::optional<std::string> default_model;
  ModelTable models;  // empty: any model id is accepted
};

// A provider that `codex` runs on: a Responses endpoint.
struct CodexProvider {
  std::optional<std::string> name;
  std::optional<std::string> model_template;  // slug in Codex's own model cache
  std::string base_url;
  std::string wire_api = "responses";
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_env;  // variable codex reads the key from
  TextMap http_headers;                    // literal values
  TextMap env_http_headers;                // header → variable codex reads the value from
  TextMap query_params;
  bool supports_websockets = false;
  std::optional<std::uint64_t> request_max_retries;
  std::optional<std::uint64_t> stream_max_retries;
  std::string default_model;
  ModelTable models;
};

// One provider entry, tagged by its "driver" member ("claude" or "codex").
struct ProviderConfig : std::variant<ClaudeProvider, CodexProvider> {
  using variant::variant;
  using Claude = ClaudeProvider;
  using Codex = CodexProvider;

  Driver driver() const { return index() == 0 ? Driver::claude : Driver::codex; }
  const ClaudeProvider* claude() const { return std::get_if<ClaudeProvider>(this); }
  const CodexProvider* codex() const { return std::get_if<CodexProvider>(this); }

  // The display name, when the file gives one.
  const std::optional<std::string>& name() const;
  // The provider's default model, when it has one.
  std::optional<std::string> default_model() const;
  const ModelTable& model_table() const;

  // True when `models` is empty or holds `model` (byte for byte).
  bool has_model(std::string_view model) const;
  // False only when `model` is listed, lists reasoning efforts, and `effort`
  // is not one of them.
  bool model_allows_value(std::string_view model, std::string_view effort) const;
  // The model listing entries (`model_listing`), one per model in id order.
  nlohmann::json models() const;
};

// The default provider id of each driver.
struct ProviderDefaults {
  std::optional<std::string> claude;
  std::optional<std::string> codex;

  // {"claude": id or null, "codex": id or null}
  std::string serialize() const;
  friend bool operator==(const ProviderDefaults&, const ProviderDefaults&) = default;
};

using ProviderMap = std::map<std::string, ProviderConfig>;

// The current form of the file.
struct ProvidersFileV2 {
  std::uint32_t version = 0;
  ProviderDefaults default_providers;
  bool builtin = true;
  ProviderMap providers;
};

// The legacy form: Claude providers given as their endpoint values.
struct ProvidersFileV1 {
  std::optional<std::string> default_provider;
  std::map<std::string, claude::AnthropicEnv> providers;
};

}  // namespace session_engine::provider

namespace support::json {

template <>
struct Describe<session_engine::provider::ModelPrice> {
  using T = session_engine::provider::ModelPrice;
  static constexpr std::string_view name = "ModelPrice";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("input", &T::input),
      field("cached_input", &T::cached_input),
      field("cache_write", &T::cache_write, defaulted),
      field("output", &T::output),
  };
};

template <>
struct Describe<session_engine::provider::ProviderModel> {
  using T = session_engine::provider::ProviderModel;
  static constexpr std::string_view name = "ProviderModel";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("display_name", &T::display_name, defaulted),
      field("description", &T::description, defaulted),
      field("context_window", &T::context_window, defaulted),
      field("max_output_tokens", &T::max_output_tokens, defaulted),
      field("auto_compact_token_limit", &T::auto_compact_token_limit, defaulted),
      field("input_modalities", &T::input_modalities, defaulted),
      field("tool_calls", &T::tool_calls, defaulted),
      field("parallel_tool_calls", &T::parallel_tool_calls, defaulted),
      field("structured_output", &T::structured_output, defaulted),
      field("reasoning_efforts", &T::reasoning_efforts, defaulted),
      field("default_reasoning_effort", &T::default_reasoning_effort, defaulted),
      field("price", &T::price, defaulted),
  };
};

template <>
struct Describe<session_engine::provider::ClaudeProvider> {
  using T = session_engine::provider::ClaudeProvider;
  static constexpr std::string_view name = "Claude";
  static constexpr std::string_view expecting = "struct variant ProviderConfig::Claude";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name, defaulted),
      field("base_url", &T::base_url, defaulted),
      field("auth_token", &T::auth_token, defaulted),
      field("auth_token_env", &T::auth_token_env, defaulted),
      field("api_key", &T::api_key, defaulted),
      field("api_key_env", &T::api_key_env, defaulted),
      field("small_fast_model", &T::small_fast_model, defaulted),
      field("default_model", &T::default_model, defaulted),
      field("models", &T::models, defaulted),
  };
};

template <>
struct Describe<session_engine::provider::CodexProvider> {
  using T = session_engine::provider::CodexProvider;
  static constexpr std::string_view name = "Codex";
  static constexpr std::string_view expecting = "struct variant ProviderConfig::Codex";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name, defaulted),
      field("model_template", &T::model_template, defaulted),
      field("base_url", &T::base_url),
      field("wire_api", &T::wire_api, defaulted),
      field("api_key", &T::api_key, defaulted),
      field("api_key_env", &T::api_key_env, defaulted),
      field("http_headers", &T::http_headers, defaulted),
      field("env_http_headers", &T::env_http_headers, defaulted),
      field("query_params", &T::query_params, defaulted),
      field("supports_websockets", &T::supports_websockets, defaulted),
      field("request_max_retries", &T::request_max_retries, defaulted),
      field("stream_max_retries", &T::stream_max_retries, defaulted),
      field("default_model", &T::default_model),
      field("models", &T::models),
  };
};

template <>
struct Describe<session_engine::provider::ProviderConfig> {
  static constexpr std::string_view name = "ProviderConfig";
  static constexpr std::string_view tag_key = "driver";
  static constexpr auto tags = tag_names("claude", "codex");
  static constexpr UnionForm form = UnionForm::strict;
};

template <>
struct Describe<session_engine::provider::ProviderDefaults> {
  using T = session_engine::provider::ProviderDefaults;
  static constexpr std::string_view name = "ProviderDefaults";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("claude", &T::claude, defaulted | null_when_absent),
      field("codex", &T::codex, defaulted | null_when_absent),
  };
};

template <>
struct Describe<session_engine::provider::ProvidersFileV2> {
  using T = session_engine::provider::ProvidersFileV2;
  static constexpr std::string_view name = "ProvidersFileV2";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("default", &T::default_providers, defaulted),
      field("builtin", &T::builtin, defaulted),
      field("providers", &T::providers),
  };
};

// The legacy entry: the five endpoint values of a claude child.
template <>
struct Describe<claude::AnthropicEnv> {
  using T = claude::AnthropicEnv;
  static constexpr std::string_view name = "AnthropicEnv";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("base_url", &T::base_url, defaulted),
      field("auth_token", &T::auth_token, defaulted),
      field("api_key", &T::api_key, defaulted),
      field("model", &T::model, defaulted),
      field("small_fast_model", &T::small_fast_model, defaulted),
  };
};

template <>
struct Describe<session_engine::provider::ProvidersFileV1> {
  using T = session_engine::provider::ProvidersFileV1;
  static constexpr std::string_view name = "ProvidersFileV1";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("default", &T::default_provider, defaulted),
      field("providers", &T::providers),
  };
};

}  // namespace support::json
