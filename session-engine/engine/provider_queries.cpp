/*
 * Pure look-ups over the provider registry. `resolve_new_session` settles a new session's driver,
 * provider, model, effort and skip flag in that order, each step narrowing what the next may use,
 * and `check_defaults` applies the same checks to the stored defaults alone. The remaining
 * functions answer single questions about providers, render the provider listing, and pick a model
 * against a catalogue. The `serving` helper is the shared test that a provider exists and drives a
 * given driver, and the three error builders supply the refusal texts both settling functions use.
 */
#include "session-engine/engine/provider_queries.hpp"

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/provider/catalog.hpp"
#include "session-engine/provider/secrets.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"

namespace session_engine::engine {
namespace {

// `constinit` makes the logger constant-initialized, so it is ready before any dynamic
// initialization runs.
constinit support::log::Logger kLog("session_engine::engine");

// The provider `name` when it drives `driver`, else null.
const ProviderConfig* serving(const ProviderRegistry& registry, std::string_view name,
                              Driver driver) {
  const auto* entry = registry.get(name);
  if (entry == nullptr || entry->driver() != driver) return nullptr;
  return entry;
}

support::Error unknown_provider_for(Driver driver, std::string_view name) {
  return support::Error("unknown " + std::string(driver_name(driver)) +
                        " provider: " + std::string(name));
}

support::Error model_not_configured(std::string_view model, std::string_view provider) {
  return support::Error("model " + std::string(model) + " is not configured for provider " +
                        std::string(provider));
}

support::Error effort_not_configured(std::string_view effort, std::string_view model,
                                     std::string_view provider) {
  return support::Error("reasoning effort " + std::string(effort) +
                        " is not configured for model " + std::string(model) + " on provider " +
                        std::string(provider));
}

}  // namespace

support::Result<NewSessionSettings> resolve_new_session(const ProviderRegistry& registry,
                                                        const UserDefaults& requested,
                                                        const UserDefaults& defaults) {
  // Driver: the request's, else a usable stored one, else the driver of the
  // provider named (requested first), else claude.
  std::optional<Driver> driver;
  if (requested.driver) {
    // A requested driver that does not parse fails the whole call through `TRY`, while a stored
    // one that does not parse is only logged and skipped.
    TRY(driver, parse_driver_name(*requested.driver));
  } else if (defaults.driver) {
    auto parsed = parse_driver_name(*defaults.driver);
    if (parsed) {
      driver = parsed.value();
    } else {
      kLog.warn("ignoring unusable default driver",
                {{"err", parsed.error().message()}, {"name", *defaults.driver}});
    }
  }
  // With no driver yet, the named provider decides it; a name missing from the registry leaves the
  // driver unset, so the session falls back to claude.
  if (!driver) {
    const auto& named = requested.provider ? requested.provider : defaults.provider;
    if (named) {
      if (const auto* entry = registry.get(*named)) driver = entry->driver();
    }
  }
  NewSessionSettings settings;
  settings.driver = driver.value_or(Driver::claude);

  // Provider.
  const ProviderConfig* entry = nullptr;
  if (requested.provider) {
    // A requested provider must exist and serve the settled driver: a request for driver codex
    // naming a claude provider is refused.
    entry = serving(registry, *requested.provider, settings.driver);
    if (entry == nullptr)
      return support::failure(unknown_provider_for(settings.driver, *requested.provider));
    settings.provider = requested.provider;
  } else if (defaults.provider && serving(registry, *defaults.provider, settings.driver)) {
    // Reached only when the stored default serves the driver; `serving` is called a second time to
    // obtain the entry.
    entry = serving(registry, *defaults.provider, settings.driver);
    settings.provider = defaults.provider;
  } else if (auto fallback = default_provider(registry, settings.driver)) {
    // The registry default is used only when the registry actually has it; otherwise the provider
    // stays none and `entry` stays null.
    entry = registry.get(*fallback);
    if (entry != nullptr) settings.provider = fallback;
  }

  // Model.
  if (requested.model) {
    // With no entry, any model passes unchecked. `settings.provider` is always set whenever
    // `entry` is non-null, so the message can read it.
    if (entry && !entry->has_model(*requested.model)) {
      return support::failure(model_not_configured(*requested.model, *settings.provider));
    }
    settings.model = requested.model;
  } else if (defaults.model && (!entry || entry->has_model(*defaults.model))) {
    // A stored model the provider no longer lists is dropped in favour of the provider's default
    // model.
    settings.model = defaults.model;
  } else if (entry) {
    settings.model = entry->default_model();
  }

  // Effort.
  if (requested.effort) {
    // The effort is checked only when both a provider entry and a model are known; otherwise any
    // requested effort is accepted.
    if (entry && settings.model && !entry->model_allows_value(*settings.model, *requested.effort)) {
      return support::failure(
          effort_not_configured(*requested.effort, *settings.model, *settings.provider));
    }
    settings.effort = requested.effort;
  } else if (defaults.effort) {
    // A stored effort the model does not allow is dropped without a message, leaving the effort as
    // none.
    if (!entry || !settings.model || entry->model_allows_value(*settings.model, *defaults.effort)) {
      settings.effort = defaults.effort;
    }
  }

  // The request wins, then the stored default, then false.
  settings.skip_permissions =
      requested.skip_permissions.value_or(defaults.skip_permissions.value_or(false));

  // Refused only when nothing settled a provider and the registry has no built-in one; the names
  // are joined by ", " in `registry.names()` order.
  if (!settings.provider && !registry.builtin()) {
    std::string names;
    for (const auto& name : registry.names()) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return support::failure("this daemon has no built-in provider; name one of: " + names);
  }
  return settings;
}

support::Result<void> check_defaults(const ProviderRegistry& registry,
                                     const UserDefaults& defaults) {
  std::optional<Driver> driver;
  if (defaults.driver) {
    // Unlike `resolve_new_session`, a stored driver that does not parse is refused here, because
    // these are the defaults about to be stored.
    TRY(driver, parse_driver_name(*defaults.driver));
  }
  const Driver checked_driver = driver.value_or(Driver::claude);

  const ProviderConfig* entry = nullptr;
  std::string entry_name;
  if (defaults.provider) {
    entry = serving(registry, *defaults.provider, checked_driver);
    if (entry == nullptr)
      return support::failure(unknown_provider_for(checked_driver, *defaults.provider));
    entry_name = *defaults.provider;
  } else if (auto fallback = default_provider(registry, checked_driver)) {
    entry = registry.get(*fallback);
    entry_name = *fallback;
  }

  std::optional<std::string> model = defaults.model;
  if (entry) {
    if (model && !entry->has_model(*model)) {
      return support::failure(model_not_configured(*model, entry_name));
    }
    // Without a stored model, the provider's default model is the one the effort is checked
    // against.
    if (!model) model = entry->default_model();
  }
  if (defaults.effort && entry && model && !entry->model_allows_value(*model, *defaults.effort)) {
    return support::failure(effort_not_configured(*defaults.effort, *model, entry_name));
  }
  return support::success();
}

support::Result<ResolvedProvider> resolve_provider(const ProviderRegistry& registry,
                                                   std::string_view name, Driver driver) {
  const auto* entry = registry.get(name);
  if (entry == nullptr) {
    return support::failure("unknown provider " + std::string(name) +
                            " (not in the providers config)");
  }
  // Absence and a driver mismatch get separate messages, whereas `serving` folds both into null.
  if (entry->driver() != driver) {
    return support::failure("provider " + std::string(name) + " uses the " +
                            std::string(driver_name(entry->driver())) + " driver, not " +
                            std::string(driver_name(driver)));
  }
  // The configuration is copied into the result.
  return ResolvedProvider{std::string(name), *entry};
}

bool provider_serves_driver(const ProviderRegistry& registry, std::string_view name,
                            Driver driver) {
  return serving(registry, name, driver) != nullptr;
}

std::optional<std::string> default_provider(const ProviderRegistry& registry, Driver driver) {
  return driver == Driver::codex ? registry.defaults().codex : registry.defaults().claude;
}

std::optional<std::string> provider_start_model(const ProviderRegistry& registry,
                                                std::string_view name) {
  const auto* entry = registry.get(name);
  if (entry == nullptr) return std::nullopt;
  if (auto model = entry->default_model()) return model;
  // For a claude provider this is the first key of `model_table` in its iteration order; a codex
  // provider without a default model gets none.
  if (entry->claude() && !entry->model_table().empty()) return entry->model_table().begin()->first;
  return std::nullopt;
}

bool provider_lacks_base_url(const ProviderRegistry& registry, std::string_view name) {
  const auto* entry = registry.get(name);
  // False for unknown providers and for providers that are not claude.
  return entry != nullptr && entry->claude() != nullptr && !entry->claude()->base_url;
}

support::Result<claude::AnthropicEnv> claude_provider_env(
    const ProviderRegistry& registry, std::string_view name,
    const provider::Environment& environment) {
  TRY(auto resolved, resolve_provider(registry, name, Driver::claude));
  // Fails when the provider is missing or drives codex; otherwise its configuration and
  // `environment` feed `provider::claude_env`.
  return provider::claude_env(resolved.config, environment);
}

claude::AnthropicEnv builtin_anthropic_env(const ProviderRegistry& registry) {
  // Without a built-in provider, the daemon's own environment is not read at all.
  if (registry.builtin()) return claude::AnthropicEnv::from_env();
  return claude::AnthropicEnv{};
}

std::vector<ProviderListing> provider_catalog(const ProviderRegistry& registry) {
  std::vector<ProviderListing> out;
  for (const auto& [name, entry] : registry.sorted_names()) {
    const auto& display = entry->name();
    // The display name falls back to the registry key. The models are rendered to JSON text once
    // here, so `provider_catalog_text` can splice them in directly.
    out.push_back({std::string(name), display ? *display : std::string(name),
                   entry->driver(), support::json::to_text(entry->models())});
  }
  return out;
}

std::string provider_catalog_text(const std::vector<ProviderListing>& listing) {
  std::string out = "[";
  for (const auto& item : listing) {
    // A size above 1 means an object already follows the "[", so a comma goes before every object
    // except the first.
    if (out.size() > 1) out += ',';
    out += '{';
    support::json::append_key(out, "name");
    support::json::append_string(out, item.name);
    out += ',';
    support::json::append_key(out, "displayName");
    support::json::append_string(out, item.display_name);
    out += ',';
    support::json::append_key(out, "driver");
    support::json::append_string(out, driver_name(item.driver));
    out += ',';
    support::json::append_key(out, "models");
    // `models_text` is already JSON and is inserted raw, without escaping.
    out += item.models_text;
    out += '}';
  }
  out += ']';
  return out;
}

bool provider_missing(const ProviderRegistry& registry, const session_log::SessionRow& row) {
  // A row with no provider is never missing, while a row whose driver text does not parse always
  // is.
  if (!row.provider) return false;
  auto driver = parse_driver(row.driver);
  if (!driver) return true;
  return !provider_serves_driver(registry, *row.provider, driver.value());
}

std::optional<std::string> settle_catalogue_model(const std::optional<std::string>& current,
                                                  const nlohmann::json& catalogue) {
  // A catalogue that is empty or not an array gives none, even when `current` is set.
  if (!catalogue.is_array() || catalogue.empty()) return std::nullopt;
  if (current) {
    for (const auto& entry : catalogue) {
      // Non-object entries and non-string values are skipped, so `current` can only match a string
      // value.
      if (!entry.is_object()) continue;
      auto value = entry.find("value");
      if (value != entry.end() && value->is_string() &&
          value->get_ref<const std::string&>() == *current) {
        return current;
      }
    }
  }
  // Only the first entry is tried as a fallback; if it is malformed, the answer is none and no
  // later entry is consulted.
  const auto& first = catalogue.front();
  if (!first.is_object()) return std::nullopt;
  auto value = first.find("value");
  if (value == first.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace session_engine::engine
