#pragma once
// The messages of the codex side of the actor: what the codex reader task
// forwards, and the reports of the codex timers.

#include <cstdint>

#include "codex-agent-sdk/incoming.hpp"

namespace session_engine::harness {

// One notification or server request of the codex process of `generation`,
// in the order codex wrote it. The end of codex's output arrives as
// `claude::DriverEnded` with the same generation.
struct CodexMessage {
  codex::CodexIncoming message;
  std::uint64_t generation = 0;
};

// The codex retry timer armed with `generation` has run out.
struct RetryCodexTurn {
  std::uint64_t generation = 0;
};

}  // namespace session_engine::harness
