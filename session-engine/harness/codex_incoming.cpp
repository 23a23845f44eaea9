#include "session-engine/harness/harness_actor.hpp"

namespace session_engine::harness {

// What codex sends unasked. A message of a process that has since been
// stopped or replaced is dropped; the turn machine handles the current ones.
boost::asio::awaitable<void> HarnessActor::on(CodexMessage message) {
  if (message.generation != process_generation_) co_return;
  co_return;
}

}  // namespace session_engine::harness
