#pragma once
// The end of a Codex turn in Claude terms: interrupted tool uses answered,
// still-running commands handed to the background list, a failure reported
// unless an `error` notification already did, and one `result` event with
// the turn's duration, the last model call's usage and the whole turn's cost.
//
// Cost, in US dollars: the turn's token deltas (the thread's running totals
// now, less those at the turn's start; a count that went backwards, as when
// Codex restarted its counters, counts 0) priced per million tokens by the
// model in force, uncached input being input less cached less cache-written
// (never below 0), and a missing cache-write price being the input price.
// Null when no usage was reported or the model has no price.

#include "session-engine/transcode/transcoder.hpp"

namespace session_engine::transcode {

// The events of `turn/completed`'s `turn` (null when absent); always ends
// with exactly one result event. Clears the turn's state.
Events transcode_turn_end(CodexTranscoder& transcoder, const json& turn);

}  // namespace session_engine::transcode
