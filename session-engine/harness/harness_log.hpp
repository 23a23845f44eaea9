#pragma once
// The actor's one log target, shared by every source of the harness.

#include "support/log.hpp"

namespace session_engine::harness {

inline constinit support::log::Logger kLog("session_engine::harness");

}  // namespace session_engine::harness
