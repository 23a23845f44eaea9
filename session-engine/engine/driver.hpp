#pragma once
// A session's driver read from its stored or requested name.

#include <optional>
#include <string>
#include <string_view>

#include "session-engine/harness/driver.hpp"
#include "support/error.hpp"

namespace session_engine::engine {

using harness::Driver;
using harness::driver_name;

// None and "claude" are claude, "codex" is codex, compared byte for byte; any
// other text fails with "unknown driver {name} (expected claude or codex)".
support::Result<Driver> parse_driver(const std::optional<std::string>& name);

// The driver a request names: as `parse_driver`, except that absence is not
// read as claude (the caller decides what absence means).
support::Result<Driver> parse_driver_name(std::string_view name);

}  // namespace session_engine::engine
