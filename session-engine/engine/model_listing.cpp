/*
 * Implements the listing memo and the path one provider's model listing takes.
 * `provider_models_cached` checks the memo first, then asks the endpoint live through
 * `fetch_anthropic_models`, which builds its request with `anthropic_models_request` and reshapes
 * each entry with `parse_anthropic_model`; when there is no live answer it falls back to the
 * catalog's stored listing. Every outcome, an absent one included, is then stored in the memo
 * under the provider's key. The memo is a single process-wide map guarded by a mutex and timed by
 * the clock it was built with.
 */
#include "session-engine/engine/model_listing.hpp"

#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/engine_impl.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/blocking.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using nlohmann::json;

// ---- the memo

const ListingMemo::Entry* ListingMemo::fresh_entry(std::string_view key) const {
  // Its callers must already hold `mutex_`. An entry goes stale once `kMemoFreshness` has passed:
  // stored at 100 s and read at 160 s gives 60 >= 60, so it is stale.
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  if (clock_->now_monotonic() - found->second.stored_at >= kMemoFreshness) return nullptr;
  return &found->second;
}

std::optional<std::optional<ModelListing>> ListingMemo::fresh(
    std::string_view key, const std::optional<std::string>& endpoint) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = fresh_entry(key);
  // Endpoints must match exactly, two absent ones counting as equal, so pointing a provider at
  // another base URL misses the memo.
  if (entry == nullptr || entry->endpoint != endpoint) return std::nullopt;
  // The inner optional is returned as stored, so a remembered absent answer comes back as a
  // present outer holding an empty inner.
  return entry->listing;
}

std::optional<std::optional<ModelListing>> ListingMemo::fresh_any_endpoint(
    std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = fresh_entry(key);
  if (entry == nullptr) return std::nullopt;
  return entry->listing;
}

void ListingMemo::store(std::string key, std::optional<std::string> endpoint,
                        std::optional<ModelListing> listing) {
  // The time is read before locking, so the lock covers only the map write.
  Entry entry{std::move(endpoint), std::move(listing), clock_->now_monotonic()};
  std::lock_guard lock(mutex_);
  // Replaces the older entry under this key whatever endpoint that entry had.
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

ListingMemo& listing_memo() {
  // A function-local static, built once on its first call, which the language makes thread-safe;
  // it uses the real clock.
  static ListingMemo memo;
  return memo;
}

// ---- one live listing

std::optional<support::HttpRequest> anthropic_models_request(const claude::AnthropicEnv& env,
                                                             std::chrono::milliseconds timeout) {
  // With no base URL and no credential there is nothing to ask, so no request is built.
  if (!env.base_url && !env.auth_token && !env.api_key) return std::nullopt;
  std::string_view base = env.base_url ? *env.base_url : kDefaultAnthropicBaseUrl;
  while (base.ends_with('/')) base.remove_suffix(1);
  support::HttpRequest request;
  request.url = std::string(base) + "/v1/models";
  request.headers.emplace_back("anthropic-version", "2023-06-01");
  // Only one credential goes: the token wins over the key.
  if (env.auth_token) {
    request.headers.emplace_back("authorization", "Bearer " + *env.auth_token);
  } else if (env.api_key) {
    request.headers.emplace_back("x-api-key", *env.api_key);
  }
  // One bound for the whole exchange, the connection included.
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  return request;
}

json parse_anthropic_model(const json& item) {
  // A non-object item yields null pointers for both fields.
  const json* id = item.is_object() && item.contains("id") ? &item["id"] : nullptr;
  const json* name =
      item.is_object() && item.contains("display_name") ? &item["display_name"] : nullptr;
  json entry = json::object();
  if (name != nullptr && name->is_string()) {
    entry["displayName"] = *name;
  } else if (id != nullptr && id->is_string()) {
    entry["displayName"] = *id;
  } else {
    entry["displayName"] = nullptr;
  }
  // `value` copies `id` whatever its type, while `displayName` only takes text: {"id": 5} gives a
  // null displayName and a value of 5.
  entry["value"] = id != nullptr ? *id : json(nullptr);
  return entry;
}

awaitable<std::optional<json>> fetch_anthropic_models(claude::AnthropicEnv env,
                                                      std::chrono::milliseconds timeout) {
  auto request = anthropic_models_request(env, timeout);
  if (!request) co_return std::nullopt;
  auto sending = support::http_send(std::move(*request));
  auto answer = co_await std::move(sending);
  // A transport failure and a non-success status both end as none, and the body is not read in
  // either case.
  if (!answer || !answer.value().success()) co_return std::nullopt;
  auto node = support::json::read(answer.value().body);
  if (!node) co_return std::nullopt;
  const json body = support::json::to_value(std::move(node).value());
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array()) {
    co_return std::nullopt;
  }
  json listing = json::array();
  for (const json& item : body["data"]) listing.push_back(parse_anthropic_model(item));
  // An empty "data" counts as no answer, so the caller can still fall back to the catalog's
  // listing.
  if (listing.empty()) co_return std::nullopt;
  co_return listing;
}

// ---- a provider's listing

awaitable<std::optional<ModelListing>> provider_models_cached(
    Engine& engine, ListingMemo& memo, std::string provider,
    std::optional<claude::AnthropicEnv> env) {
  std::optional<std::string> endpoint;
  // The endpoint paired with the key is the base URL, or the default one when `env` sets none;
  // with no `env` it stays none.
  if (env) endpoint = env->base_url ? *env->base_url : std::string(kDefaultAnthropicBaseUrl);
  // A fresh hit is returned even when it remembers an absent answer, so a failing endpoint is not
  // asked again until the entry ages out.
  if (auto remembered = memo.fresh(provider, endpoint)) co_return *remembered;

  std::optional<ModelListing> answer;
  std::optional<json> live;
  if (env) {
    auto fetching = fetch_anthropic_models(*env);
    live = co_await std::move(fetching);
  }
  if (live) {
    answer = ModelListing{std::nullopt, *live, true};
    // `*endpoint` is always set here, since a live answer needs `env`. A failure to persist is
    // only logged, and the live answer is still served.
    auto caching = engine.cache_provider_models(provider, *endpoint, std::move(*live));
    auto cached = co_await std::move(caching);
    if (!cached) {
      kEngineLog.warn("failed to persist provider model listing",
                      {{"provider", provider}, {"err", cached.error()}});
    }
  } else {
    // The catalog read runs on the blocking pool; the lambda captures copies of the catalog handle
    // and the provider name so it owns everything it uses.
    auto read = [catalog = engine.catalog(), provider] {
      return session_log::catalog::provider_models(*catalog, provider);
    };
    auto stored = co_await support::blocking(std::move(read));
    // A stored row is served only when there is no `env` or the row's endpoint equals the current
    // one; a row from another endpoint leaves the answer absent.
    if (!stored) {
      kEngineLog.warn("failed to read cached provider models",
                      {{"provider", provider}, {"err", stored.error()}});
    } else if (auto& row = stored.value(); row && (!endpoint || row->endpoint == *endpoint)) {
      kEngineLog.debug("serving cached provider model listing",
                       {{"provider", provider}, {"fetched_at", row->fetched_at}});
      answer = ModelListing{row->fetched_at, std::move(row->models), false};
    }
  }
  // Stored on every path, so a failure is also remembered for the freshness window.
  memo.store(std::move(provider), std::move(endpoint), answer);
  co_return answer;
}

}  // namespace session_engine::engine
