#pragma once
// Which agent program runs: a header of its own, so that code which only
// names the driver need not see providers or the actor.

#include <string_view>

namespace session_engine::provider {

enum class Driver { claude, codex };

// "claude" or "codex".
constexpr std::string_view driver_name(Driver driver) {
  return driver == Driver::codex ? "codex" : "claude";
}

}  // namespace session_engine::provider
