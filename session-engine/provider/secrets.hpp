#pragma once
// What a provider becomes for the agent program that runs under it.
//
// For claude: the five Anthropic endpoint values, secrets resolved from the
// file or from the daemon's environment, with `clear_inherited` set so the
// child never sees endpoint values the daemon itself inherited.
//
// For codex: configuration overrides that declare the provider under its id
// and state the model's limits, plus variables for the child. Literal
// secrets (the API key, literal header values) never appear in the
// configuration: they travel as the child's variables, and the configuration
// names those variables.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/provider/config.hpp"
#include "session-engine/provider/environment.hpp"
#include "support/error.hpp"

namespace session_engine::provider {

// The variable that carries a literal API key to a codex child.
inline constexpr std::string_view kCodexApiKeyVariable = "FERNHOLLOW_CODEX_PROVIDER_API_KEY";
// The variables that carry literal header values, followed by 0, 1, 2, ...
inline constexpr std::string_view kCodexHeaderVariablePrefix = "FERNHOLLOW_CODEX_PROVIDER_HEADER_";

// The endpoint values of a claude child running under `entry`. Each secret
// is the literal, else the value of the named variable of `environment`
// (an empty value is used as it is); `model` is left absent. Fails with
// "codex provider cannot be used by claude", "provider sets both a literal
// secret and its environment variable; only one is allowed", or "required
// provider secret environment variable {name} is unset" (also when the value
// is not valid UTF-8, the cause then saying so).
support::Result<claude::AnthropicEnv> claude_env(const ProviderConfig& entry,
                                                 const Environment& environment);

struct CodexOverrides {
  // To set on the codex child, in order: the API key pair first (if any),
  // then one pair per literal header in byte order of the header names.
  std::vector<std::pair<std::string, std::string>> env;
  // Dotted configuration path → value, for the `config` object of the
  // request that starts or resumes the thread: `model_providers.<id>` (the
  // id written as `toml_dotted_key` writes it), `model_context_window` and,
  // when the model sets it, `model_auto_compact_token_limit`.
  nlohmann::json overrides;
};

// The overrides and variables of a codex child running `model_id` under the
// provider `entry` named `provider_id`. Fails with "claude provider cannot
// be used by codex", "model {model} is not configured for {provider}" (before
// anything is built) or "codex provider {provider} model {model} has no
// context_window".
support::Result<CodexOverrides> codex_config_overrides(const ProviderConfig& entry,
                                                       std::string_view provider_id,
                                                       std::string_view model_id);

}  // namespace session_engine::provider
