#pragma once
// One session as the session listing answers it: its catalog row's members,
// then whether it is open, whether its agent runs, the version that agent
// reported, and whether it names a provider the daemon cannot serve it with.

#include <optional>
#include <string>
#include <unordered_map>

#include "session-log/catalog/rows.hpp"
#include "support/uuid.hpp"

namespace session_engine::provider {
class ProviderRegistry;
}

namespace darezazivuv::api {

// What the listing knows of one open session.
struct OpenSession {
  bool process_alive = false;
  std::optional<std::string> harness_version;
};

// The open sessions when the listing is made, by id.
using OpenSessions = std::unordered_map<support::Uuid, OpenSession>;

// Whether `row` names a provider that `providers` lacks or holds for the
// other driver, or names a driver the daemon does not know; false when it
// names no provider.
bool provider_missing(const session_log::SessionRow& row,
                      const session_engine::provider::ProviderRegistry& providers);

// Appends `row`'s listing object: the row's members, then `open`,
// `process_alive`, `harness_version` (left out when not known) and
// `provider_missing`.
void append_listed_session(std::string& out, const session_log::SessionRow& row,
                           const OpenSessions& open,
                           const session_engine::provider::ProviderRegistry& providers);

}  // namespace darezazivuv::api
