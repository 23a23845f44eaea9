#pragma once
// Per-user defaults for new sessions, and the model listings learned from
// providers.
//
// The daemon has one user, "default". A cached listing is never
// authoritative: a live answer always wins; this is what to say when there is
// none. Its endpoint is kept so that a provider re-pointed elsewhere misses
// rather than being served the old service's listing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/rows.hpp"
#include "support/error.hpp"

namespace session_log {

inline constexpr std::string_view kDefaultUserId = "default";

// One `provider_models` row.
struct CachedModelListing {
  nlohmann::json models;
  std::string endpoint;
  std::string fetched_at;

  friend bool operator==(const CachedModelListing&, const CachedModelListing&) = default;
};

namespace catalog {

// The cached listing of `provider`; none when missing or when its stored text
// is not JSON.
support::Result<std::optional<CachedModelListing>> provider_models(Catalog& catalog,
                                                                   std::string_view provider);
// Stores `models` as the listing of `provider`, fetched from `endpoint` now.
support::Result<void> cache_provider_models(Catalog& catalog, std::string_view provider,
                                            std::string_view endpoint,
                                            const nlohmann::json& models);

// The defaults of `user_id`; all absent when it has no row.
support::Result<UserDefaults> user_defaults(Catalog& catalog, std::string_view user_id);
// Replaces all five defaults of `user_id` at once; an absent one clears it.
support::Result<void> put_user_defaults(Catalog& catalog, std::string_view user_id,
                                        const UserDefaults& defaults);

}  // namespace catalog
}  // namespace session_log
