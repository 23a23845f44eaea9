#pragma once
// Rebuilding a session's log from claude's own transcripts, as a new
// generation that never rewrites what was stored.
//
// The main transcript and every sub-agent's side-chain transcript (the
// directory "subagents" beside the main one, named after it without its
// extension, holding "agent-{id}.jsonl" and "agent-{id}.meta.json") are read,
// woven together by timestamp, imported into a scratch log in memory, matched
// against the live log (rebuild_match.hpp) and appended as one generation in
// one transaction. Synchronous like the store: run it on the blocking pool.
#include "session-log/session_db.hpp"
#include "support/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace session_log::import {

struct GenerationPage {
  std::int64_t generation_start = 0;  // seq of the opening rollback to 0
  std::uint64_t events = 0;           // appended after that rollback
  std::uint64_t carried = 0;          // of those, old events copied without a counterpart
  std::uint64_t dropped = 0;          // old events left out
  friend bool operator==(const GenerationPage&, const GenerationPage&) = default;
};

// Rebuilds `log` from the transcript at `transcript`. With `as_of`, only the
// live events up to that seq take part as the old log (undoing a bad rebuild:
// pass the seq before its opening rollback); the generation still follows the
// whole log. On failure nothing of the live log has changed; a log that grew
// while the generation was built fails with "the log moved from {} to {}
// while the generation was built".
support::Result<GenerationPage> rebuild_from_transcript(std::optional<std::int64_t> as_of, SessionLog& log,
                                                        const std::filesystem::path& transcript,
                                                        const support::Clock& clock = support::real_clock());

}  // namespace session_log::import
