#pragma once
// What the actor sends to attached clients.

#include <cstddef>
#include <cstdint>

#include "claude-agent-sdk/event.hpp"

namespace session_engine::harness {

// One value for attached clients: an event, and the seq of the newest event
// the actor appended at the moment it was sent.
struct LiveUpdate {
  claude::Event event;
  std::int64_t last_seq = 0;
};

// How many live updates a slow client may fall behind before it loses some.
inline constexpr std::size_t kLiveCapacity = 1024;

}  // namespace session_engine::harness
