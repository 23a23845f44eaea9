/*
 * Maps a driver name to Driver: only exact "claude" or "codex" succeed, any other text fails, and
 * an absent stored name counts as claude.
 */
#include "session-engine/engine/driver.hpp"

#include "session-engine/harness/harness_actor.hpp"

namespace session_engine::engine {

support::Result<Driver> parse_driver_name(std::string_view name) {
  if (name == "claude") return Driver::claude;
  if (name == "codex") return Driver::codex;
  return support::failure("unknown driver " + std::string(name) + " (expected claude or codex)");
}

support::Result<Driver> parse_driver(const std::optional<std::string>& name) {
  if (!name) return Driver::claude;
  return parse_driver_name(*name);
}

}  // namespace session_engine::engine
