// What a session offers and how full it is: its selectable models and its
// context usage.

#include <nlohmann/json.hpp>

#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/model_listing.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/turn_asks.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

// Serialises `value` through the support writer and answers it with status 200.
http::Response json_value(const nlohmann::json& value) {
  return json_response(200, support::json::to_text(value));
}

// The models of the catalog's listing for a claude session, or none when no
// endpoint and no catalogue answers (the running agent is asked then).
boost::asio::awaitable<std::variant<std::optional<nlohmann::json>, ErrorAnswer>> claude_listing(
    engine::Engine& eng, engine::ListingMemo& memo, const support::Uuid& id) {
  // The provider environment is read first; an error here ends the listing with a report answer
  // before anything else is asked.
  auto reading_env = eng.session_provider(id);
  auto env = co_await std::move(reading_env);
  if (!env) co_return report_answer(env.error());
  auto asking_catalogue = engine::claude_model_catalogue(eng, memo);
  auto catalogue_listing = co_await std::move(asking_catalogue);
  std::optional<nlohmann::json> catalogue;
  // A catalogue that fails to answer is no error: `catalogue` just stays empty and the listing
  // goes on.
  if (catalogue_listing) catalogue = std::move(catalogue_listing->models);
  auto reading_name = eng.session_provider_name(id);
  auto name = co_await std::move(reading_name);
  if (!name) co_return report_answer(name.error());

  // The name is itself optional; when it is set, the session uses a named provider and that
  // provider's cached listing is asked instead of Anthropic.
  if (name.value()) {
    auto listing = engine::provider_models_cached(eng, memo, *name.value(), env.value());
    auto listed = co_await std::move(listing);
    if (listed) co_return engine::catalogue_models(catalogue, listed->models);
    // A failed provider listing answers none even when the catalogue answered, so the caller falls
    // back to asking the running agent.
    co_return std::nullopt;
  }
  auto fetching = engine::fetch_anthropic_models(env.value());
  auto fetched = co_await std::move(fetching);
  if (fetched) co_return engine::catalogue_models(catalogue, *fetched);
  // When fetching from Anthropic fails, the catalogue alone is answered, which is none if the
  // catalogue failed too.
  co_return catalogue;
}

}  // namespace

// Sources are tried in order: the models configured for the session's provider, then for claude
// sessions the catalogue and endpoint listing, then the agent itself. The first that yields an
// answer ends the request.
boost::asio::awaitable<http::Response> list_models(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  auto& eng = *call.state.engine;

  auto catalog = eng.catalog();
  const support::Uuid id = *call.id;
  // The catalog read runs on a blocking worker; the lambda captures `catalog` and `id` by value
  // rather than referring to `call`.
  auto reading = support::blocking([catalog, id] { return session_log::catalog::session(*catalog, id); });
  auto row = co_await std::move(reading);
  if (!row) co_return to_response(report_answer(row.error()));
  // A missing row, a row without a provider, or a provider no longer in the registry skips this
  // source.
  if (row.value() && row.value()->provider) {
    if (const auto* config = eng.providers().get(*row.value()->provider)) {
      auto models = config->models();
      // An empty array or a non-array `models` falls through to the next source.
      if (models.is_array() && !models.empty()) co_return json_value(models);
    }
  }

  if (handle->driver() == engine::Driver::claude) {
    auto listing = claude_listing(eng, *call.state.listing_memo, id);
    auto listed = co_await std::move(listing);
    if (auto* refused = std::get_if<ErrorAnswer>(&listed)) co_return to_response(std::move(*refused));
    // An empty answer from `claude_listing` falls through to asking the agent.
    if (auto& models = std::get<0>(listed)) co_return json_value(*models);
  }

  auto asking = engine::list_models(*handle);
  auto models = co_await std::move(asking);
  if (!models) co_return to_response(report_answer(models.error()));
  // Codex's list is answered unchanged; every other driver's list goes through
  // `normalise_catalogue` first.
  if (handle->driver() == engine::Driver::codex) co_return json_value(models.value());
  co_return json_value(engine::normalise_catalogue(models.value()));
}

boost::asio::awaitable<http::Response> context_usage(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  // Starts as a null JSON value; both branches below overwrite it with the agent's result.
  support::Result<nlohmann::json> usage = nlohmann::json();
  if (handle->driver() == engine::Driver::codex) {
    auto asking = engine::codex_context_usage(*handle);
    usage = co_await std::move(asking);
  } else {
    // Every driver other than codex is asked through a claude control query.
    auto asking = engine::claude_control(*handle, session_engine::harness::control_purpose::Query{},
                                         claude::GetContextUsageRequest{});
    usage = co_await std::move(asking);
  }
  if (!usage) co_return to_response(report_answer(usage.error()));
  co_return json_value(usage.value());
}

}  // namespace darezazivuv::api
