#pragma once
// The session's driver, as the harness names it: the provider layer's one.

#include "session-engine/provider/driver.hpp"

namespace session_engine::harness {

using provider::Driver;
using provider::driver_name;

}  // namespace session_engine::harness
