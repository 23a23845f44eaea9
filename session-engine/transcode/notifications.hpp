#pragma once
// Codex notifications turned into Claude-shaped events.
//
// Streams: `item/agentMessage/delta` gives text deltas of the message opened
// at the item's start; reasoning opens its thinking message at its first
// summary or raw-text delta, whichever comes first. Once any summary text has
// arrived for an item its raw text deltas are dropped (raw text that came
// earlier stays); a new summary part (index 1 or more) is separated from the
// previous one by a thinking delta holding "\n".
//
// Errors: an `error` that Codex will retry is an agent notice of severity
// "error"; otherwise an agent error, remembered as `last_error` so that the
// failed turn's end does not report it a second time.

#include <string_view>

#include "session-engine/transcode/transcoder.hpp"

namespace session_engine::transcode {

// The events of one notification, in ingestion order. A method not handled,
// or a malformed notification, gives none and changes nothing.
Events transcode_notification(CodexTranscoder& transcoder, std::string_view method,
                              const json& params);

}  // namespace session_engine::transcode
