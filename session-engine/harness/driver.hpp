#pragma once
// Which agent program a session runs: a header of its own, so that code which
// only names the driver need not see the actor.

namespace session_engine::harness {

enum class Driver { claude, codex };

}  // namespace session_engine::harness
