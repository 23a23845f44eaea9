/*
 * Turns a validated provider entry into what a child process needs. `claude_env` resolves two
 * secrets through `resolve_secret` and copies the endpoint values. `codex_config_overrides` builds
 * a JSON object of dotted-path overrides plus a list of variables for the child, moving literal
 * secrets out of the configuration and into those variables. Each function refuses an entry of the
 * other driver before doing anything else.
 */
#include "session-engine/provider/secrets.hpp"

#include "session-engine/provider/toml.hpp"
#include "support/utf8.hpp"

namespace session_engine::provider {
namespace {

// A literal wins; otherwise the named variable is read from `environment`. With neither set, the
// result is an empty optional, meaning no secret rather than a failure. A missing or non-UTF-8
// value fails, with its cause placed under the "is unset" context.
support::Result<std::optional<std::string>> resolve_secret(
    const std::optional<std::string>& literal, const std::optional<std::string>& variable,
    const Environment& environment) {
  if (literal && variable) {
    return support::failure(
        "provider sets both a literal secret and its environment variable; only one is allowed");
  }
  if (literal) return literal;
  if (!variable) return std::optional<std::string>();
  std::optional<std::string> value = environment(*variable);
  std::optional<std::string> cause;
  if (!value) {
    cause = "environment variable not found";
  } else if (!support::is_valid_utf8(*value)) {
    cause = "environment variable was not valid unicode";
  }
  if (cause) {
    return support::failure(support::Error(*cause).context(
        "required provider secret environment variable " + *variable + " is unset"));
  }
  return value;
}

}  // namespace

support::Result<claude::AnthropicEnv> claude_env(const ProviderConfig& entry,
                                                 const Environment& environment) {
  const ClaudeProvider* provider = entry.claude();
  if (provider == nullptr) return support::failure("codex provider cannot be used by claude");
  claude::AnthropicEnv env;
  // The auth token is resolved first, so its failure is reported even when the API key would fail
  // too.
  TRY(auto auth_token, resolve_secret(provider->auth_token, provider->auth_token_env, environment));
  TRY(auto api_key, resolve_secret(provider->api_key, provider->api_key_env, environment));
  env.auth_token = std::move(auth_token);
  env.api_key = std::move(api_key);
  env.base_url = provider->base_url;
  env.small_fast_model = provider->small_fast_model;
  env.clear_inherited = true;
  return env;
}

support::Result<CodexOverrides> codex_config_overrides(const ProviderConfig& entry,
                                                       std::string_view provider_id,
                                                       std::string_view model_id) {
  const CodexProvider* provider = entry.codex();
  if (provider == nullptr) return support::failure("claude provider cannot be used by codex");
  auto found = provider->models.find(std::string(model_id));
  if (found == provider->models.end()) {
    return support::failure("model " + std::string(model_id) + " is not configured for " +
                            std::string(provider_id));
  }
  const ProviderModel& model = found->second;

  CodexOverrides out;
  nlohmann::json table = nlohmann::json::object();
  table["name"] = provider->name.value_or(std::string(provider_id));
  table["base_url"] = provider->base_url;
  table["wire_api"] = provider->wire_api;
  table["supports_websockets"] = provider->supports_websockets;
  if (provider->request_max_retries) table["request_max_retries"] = *provider->request_max_retries;
  if (provider->stream_max_retries) table["stream_max_retries"] = *provider->stream_max_retries;
  if (!provider->query_params.empty()) table["query_params"] = provider->query_params;
  // A named variable goes straight into env_key and nothing is added to env. A literal key goes
  // under kCodexApiKeyVariable, and its pair is pushed before any header pair.
  if (provider->api_key_env) {
    table["env_key"] = *provider->api_key_env;
  } else if (provider->api_key) {
    table["env_key"] = kCodexApiKeyVariable;
    out.env.emplace_back(kCodexApiKeyVariable, *provider->api_key);
  }
  // Starts from env_http_headers, which maps each header to a variable name. Each literal header
  // gets the prefix plus a counter in map order, e.g. headers A and B get suffixes 0 and 1.
  // insert_or_assign lets a literal header replace an env header of the same name.
  TextMap headers = provider->env_http_headers;
  std::size_t n = 0;
  for (const auto& [header, value] : provider->http_headers) {
    std::string variable = std::string(kCodexHeaderVariablePrefix) + std::to_string(n++);
    headers.insert_or_assign(header, variable);
    out.env.emplace_back(std::move(variable), value);
  }
  if (!headers.empty()) table["env_http_headers"] = headers;

  // Repeats the registry's codex rule because this function accepts any ProviderConfig. It runs
  // after the table is built but before anything is placed in `out.overrides`, and the partly
  // filled `out` is dropped on failure.
  if (!model.context_window) {
    return support::failure("codex provider " + std::string(provider_id) + " model " +
                            std::string(model_id) + " has no context_window");
  }
  out.overrides = nlohmann::json::object();
  out.overrides[toml_dotted_key({"model_providers", provider_id})] = std::move(table);
  out.overrides["model_context_window"] = *model.context_window;
  if (model.auto_compact_token_limit) {
    out.overrides["model_auto_compact_token_limit"] = *model.auto_compact_token_limit;
  }
  return out;
}

}  // namespace session_engine::provider
