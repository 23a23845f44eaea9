#pragma once
// The models an Anthropic-compatible endpoint serves, learned by asking it,
// and the memo in front of every model listing.
//
// A live answer always wins. The listing the catalog stored for a provider is
// only what to say when there is no live answer, and only for the endpoint it
// was learned from: a provider pointed at another base URL gets nothing until
// its new endpoint answers. Nothing here fails: every failure is an absent
// listing (and a log line where the catalog failed).
//
// Every answer, an absent one too, is remembered for 60 seconds per key, so an
// endpoint is asked at most about once a minute however often clients list.
// The memo's lock is held only to look an entry up or store one, never while
// an endpoint or the catalog is asked: two look-ups that miss at once both ask,
// and the later one's answer stays.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "claude-agent-sdk/process.hpp"
#include "support/clock.hpp"
#include "support/http_client.hpp"

namespace session_engine::engine {

class Engine;

// Where an `AnthropicEnv` without a base URL points.
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
// The bound of one live listing, from the request until its body is read.
inline constexpr std::chrono::seconds kListingTimeout{10};
// How long a remembered answer is used.
inline constexpr std::chrono::seconds kMemoFreshness{60};

// The answer of a listing look-up.
struct ModelListing {
  std::optional<std::string> fetched_at;  // a stored answer's RFC 3339 time; none when live
  nlohmann::json models;                  // an array of model entries
  bool live = false;                      // just learned, rather than read from the catalog

  friend bool operator==(const ModelListing&, const ModelListing&) = default;
};

// Recent answers by key (a provider name, or the claude catalogue's reserved
// key), each with the endpoint it belongs to. Safe to use from any thread.
class ListingMemo {
 public:
  explicit ListingMemo(const support::Clock& clock = support::real_clock()) : clock_(&clock) {}

  // The answer stored under `key` less than `kMemoFreshness` ago, when its
  // endpoint equals `endpoint`; an outer none when there is no such entry (the
  // inner one is a remembered absent answer).
  std::optional<std::optional<ModelListing>> fresh(
      std::string_view key, const std::optional<std::string>& endpoint) const;
  // The same whatever endpoint the entry has.
  std::optional<std::optional<ModelListing>> fresh_any_endpoint(std::string_view key) const;

  // Stores `listing` (present or not) under `key`, replacing the older entry.
  void store(std::string key, std::optional<std::string> endpoint,
             std::optional<ModelListing> listing);

  const support::Clock& clock() const { return *clock_; }

 private:
  struct Entry {
    std::optional<std::string> endpoint;
    std::optional<ModelListing> listing;
    support::Clock::MonotonicTime stored_at;
  };
  const Entry* fresh_entry(std::string_view key) const;

  const support::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The daemon's memo, made empty on first use.
ListingMemo& listing_memo();

// The request of a live listing: GET "{base without trailing slashes}/v1/models"
// with "anthropic-version" and one credential header, the bearer token when
// there is one, else the API key. None when `env` sets neither a base URL nor
// a credential.
std::optional<support::HttpRequest> anthropic_models_request(
    const claude::AnthropicEnv& env, std::chrono::milliseconds timeout = kListingTimeout);

// One element of an endpoint's "data" as a listing entry: {"displayName":
// its text `display_name`, else its text `id`, else null; "value": its `id`
// unchanged, null when missing}.
nlohmann::json parse_anthropic_model(const nlohmann::json& item);

// One live listing of the endpoint `env` names: the entries of its "data",
// in its order. None when nothing was asked, on any failure (transport,
// time-out, a status other than 2xx, a body that is not JSON, no "data"
// array) and when "data" is empty. Never logs: `env` holds secrets.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_anthropic_models(
    claude::AnthropicEnv env, std::chrono::milliseconds timeout = kListingTimeout);

// The listing of the named claude provider: the memo's fresh answer for the
// same endpoint; else a live listing of `env` (stored in the catalog under
// `provider`); else, when `env` is none (its secrets could not be resolved)
// or the live listing failed, the catalog's stored listing when it came from
// the same endpoint (any endpoint when `env` is none). The answer, absent
// too, is remembered.
boost::asio::awaitable<std::optional<ModelListing>> provider_models_cached(
    Engine& engine, ListingMemo& memo, std::string provider,
    std::optional<claude::AnthropicEnv> env);

}  // namespace session_engine::engine
