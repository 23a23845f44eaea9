#include "darezazivuv/api/providers.hpp"

#include <nlohmann/json.hpp>

#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/model_listing.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/blocking.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;
using nlohmann::json;

// Our own text (the registry's models, the defaults), read back as a value;
// null if it ever failed to read.
json registry_value(std::string_view text) {
  auto node = support::json::read(text);
  if (!node) return nullptr;
  return support::json::to_value(std::move(node).value());
}

// The version text of the claude whose catalogue is stored; null without a
// row or when it cannot be read.
boost::asio::awaitable<json> stored_agent(engine::Engine& eng) {
  auto reading = support::blocking([catalog = eng.catalog()] {
    return session_log::catalog::provider_models(*catalog, engine::kClaudeHarnessKey);
  });
  auto row = co_await std::move(reading);
  if (!row || !row.value()) co_return nullptr;
  co_return json(row.value()->endpoint);
}

// The listing of sessions on the agent's own login: the daemon's own
// endpoint met with the claude catalogue, or either alone.
boost::asio::awaitable<json> native_listing(const engine::ProviderRegistry& registry,
                                            const std::optional<engine::ModelListing>& harness) {
  auto fetching = engine::fetch_anthropic_models(engine::builtin_anthropic_env(registry));
  auto live = co_await std::move(fetching);
  if (!harness) co_return live ? std::move(*live) : json(nullptr);
  if (!live) co_return harness->models;
  co_return engine::catalogue_models(harness->models, *live);
}

// The learned listing of the claude provider `name`, which names no models.
boost::asio::awaitable<std::optional<engine::ModelListing>> learned_models(
    engine::Engine& eng, engine::ListingMemo& memo, const std::string& name,
    const std::optional<engine::ModelListing>& harness) {
  if (engine::provider_lacks_base_url(eng.providers(), name)) co_return harness;
  // A secret that cannot be resolved means no live request, and the stored
  // listing whatever endpoint it came from.
  std::optional<claude::AnthropicEnv> env;
  if (auto resolved = eng.provider_claude_env(name)) env = std::move(resolved).value();
  auto looking = engine::provider_models_cached(eng, memo, name, std::move(env));
  co_return co_await std::move(looking);
}

}  // namespace

boost::asio::awaitable<http::Response> list_providers(Call& call) {
  auto& eng = *call.state.engine;
  auto& memo = *call.state.listing_memo;
  const auto& registry = eng.providers();

  const auto catalog = engine::provider_catalog(registry);
  auto asking_harness = engine::claude_model_catalogue(eng, memo);
  const auto harness = co_await std::move(asking_harness);
  // Read whatever `builtin` is, so a catalogue stored earlier still shows.
  auto reading_agent = stored_agent(eng);
  json agent = co_await std::move(reading_agent);
  auto listing_native = native_listing(registry, harness);
  json native = co_await std::move(listing_native);

  json providers = json::array();
  for (const auto& entry : catalog) {
    json provider = {{"name", entry.name},
                     {"displayName", entry.display_name},
                     {"driver", engine::driver_name(entry.driver)},
                     {"models", registry_value(entry.models_text)}};
    const auto& models = provider["models"];
    if (entry.driver == engine::Driver::claude && models.is_array() && models.empty()) {
      auto learning = learned_models(eng, memo, entry.name, harness);
      auto learned = co_await std::move(learning);
      if (learned) {
        provider["models"] = learned->models;
        provider["modelsFrom"] = learned->live ? "live" : "cache";
        if (learned->fetched_at) provider["modelsFetchedAt"] = *learned->fetched_at;
      }
    }
    providers.push_back(std::move(provider));
  }

  const auto default_claude = engine::default_provider(registry, engine::Driver::claude);
  json answer = {{"agent", std::move(agent)},
                 {"default", default_claude ? json(*default_claude) : json(nullptr)},
                 {"defaults", registry_value(registry.defaults().serialize())},
                 {"native", std::move(native)},
                 {"providers", std::move(providers)}};
  co_return json_response(200, support::json::to_text(answer));
}

}  // namespace darezazivuv::api
