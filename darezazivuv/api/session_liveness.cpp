/*
 * Builds one session's entry in the session listing as JSON text appended to a caller's string.
 * The catalog row's own members come first, then the liveness taken from the open-sessions map,
 * then `provider_missing`, which checks the row's provider and driver against the provider
 * registry. Members are written as literal text, so each added member opens with its own comma and
 * the last one closes the object.
 */
#include "darezazivuv/api/session_liveness.hpp"

#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/json.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

bool provider_missing(const session_log::SessionRow& row,
                      const session_engine::provider::ProviderRegistry& providers) {
  using session_engine::provider::Driver;
  // A row that names no provider can have nothing missing, whatever its driver says.
  if (!row.provider) return false;
  // A row with no driver is treated as claude; only "codex" and "claude" are known, and any other
  // text counts as missing at once.
  Driver driver = Driver::claude;
  if (row.driver && *row.driver == "codex") {
    driver = Driver::codex;
  } else if (row.driver && *row.driver != "claude") {
    return true;
  }
  const auto* config = providers.get(*row.provider);
  // Missing when the registry has no provider of that name, or has one configured for the other
  // driver.
  return config == nullptr || config->driver() != driver;
}

void append_listed_session(std::string& out, const session_log::SessionRow& row,
                           const OpenSessions& open,
                           const session_engine::provider::ProviderRegistry& providers) {
  const auto found = open.find(row.id);
  const bool is_open = found != open.end();
  out += '{';
  session_log::append_json_members(out, row);
  // A session absent from `open` is written with `process_alive` false without reading any entry,
  // and with no `harness_version` member.
  out += is_open ? R"(,"open":true)" : R"(,"open":false)";
  out += is_open && found->second.process_alive ? R"(,"process_alive":true)"
                                                : R"(,"process_alive":false)";
  if (is_open && found->second.harness_version) {
    out += R"(,"harness_version":)";
    support::json::append_string(out, *found->second.harness_version);
  }
  out += provider_missing(row, providers) ? R"(,"provider_missing":true})"
                                          : R"(,"provider_missing":false})";
}

}  // namespace darezazivuv::api
