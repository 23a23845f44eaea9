#pragma once
// The settings of a new session, and what the session endpoints ask of the
// provider registry. Every function reads only the registry (immutable after
// start-up) and its arguments, so none needs a lock or touches a database.
//
// What a client names is checked strictly and a mismatch is refused; a stored
// default that no longer fits the registry (a provider removed, a model
// dropped from a table, an effort no longer listed) is passed over, so stale
// defaults never make a creation fail.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/driver.hpp"
#include "session-engine/provider/environment.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

using provider::ProviderConfig;
using provider::ProviderRegistry;
using session_log::UserDefaults;

// The five settings a new session runs with.
struct NewSessionSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  Driver driver = Driver::claude;
  bool skip_permissions = false;

  friend bool operator==(const NewSessionSettings&, const NewSessionSettings&) = default;
};

// A provider found for a driver: its name and a copy of its configuration.
struct ResolvedProvider {
  std::string name;
  ProviderConfig config;
};

// Settles a new session from what the client `requested`, the user's stored
// `defaults` and the registry. Refusals: "unknown driver {} (expected claude
// or codex)", "unknown {driver} provider: {name}", "model {} is not
// configured for provider {}", "reasoning effort {} is not configured for
// model {} on provider {}", "this daemon has no built-in provider; name one
// of: {names}".
support::Result<NewSessionSettings> resolve_new_session(const ProviderRegistry& registry,
                                                        const UserDefaults& requested,
                                                        const UserDefaults& defaults);

// Checks defaults before they are stored (same texts, no built-in check).
support::Result<void> check_defaults(const ProviderRegistry& registry,
                                     const UserDefaults& defaults);

// The provider `name` for `driver`: "unknown provider {} (not in the
// providers config)" or "provider {} uses the {} driver, not {}".
support::Result<ResolvedProvider> resolve_provider(const ProviderRegistry& registry,
                                                   std::string_view name, Driver driver);

// Whether the registry has a provider `name` that drives `driver`.
bool provider_serves_driver(const ProviderRegistry& registry, std::string_view name, Driver driver);

// The registry's default provider name for `driver`.
std::optional<std::string> default_provider(const ProviderRegistry& registry, Driver driver);

// The model a session on provider `name` starts with when nothing else chose
// one: a codex provider's default model; a claude provider's default model,
// else the first of its table in name order; none for an unknown provider.
std::optional<std::string> provider_start_model(const ProviderRegistry& registry,
                                                std::string_view name);

// Whether `name` is a claude provider without a `base_url`.
bool provider_lacks_base_url(const ProviderRegistry& registry, std::string_view name);

// The Anthropic endpoint values of the claude provider `name`.
support::Result<claude::AnthropicEnv> claude_provider_env(const ProviderRegistry& registry,
                                                          std::string_view name,
                                                          const provider::Environment& environment);

// With the built-in provider allowed, the daemon's own five values; else
// nothing set and nothing cleared.
claude::AnthropicEnv builtin_anthropic_env(const ProviderRegistry& registry);

// One provider of the listing.
struct ProviderListing {
  std::string name;
  std::string display_name;  // the provider's own name, else `name`
  Driver driver;
  std::string models_text;  // the JSON array of its model listing entries, in model order
};

// The providers in name order.
std::vector<ProviderListing> provider_catalog(const ProviderRegistry& registry);

// The listing as a JSON array of objects whose members come in this order:
// "name", "displayName", "driver", "models".
std::string provider_catalog_text(const std::vector<ProviderListing>& listing);

// Whether the row names a provider the daemon can no longer use for the
// row's driver (a row whose driver cannot be read can use none).
bool provider_missing(const ProviderRegistry& registry, const session_log::SessionRow& row);

// The model a session keeps against a model catalogue (an array of objects
// whose "value" is a model name): `current` when some entry lists it, else
// the first entry's value when that is a string; none for anything that is
// not a non-empty array.
std::optional<std::string> settle_catalogue_model(const std::optional<std::string>& current,
                                                  const nlohmann::json& catalogue);

}  // namespace session_engine::engine
