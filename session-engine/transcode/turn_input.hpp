#pragma once
// Conversions between the harness and a Codex thread outside the flow of
// notifications: the input items of a turn, the context usage derived from
// Codex's token usage, the synthetic init event of a Codex session, the
// built-in price table, the choice of a value from a cached option list, and
// the records of buffered rollout text. All pure; none fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session-engine/transcode/transcoder.hpp"
#include "session-log/event_payload.hpp"

namespace session_engine::transcode {

// The `input` of a turn start or steer: text items from `content` (a
// string: one item, also when empty; an array: one per element of type
// "text"; anything else: one item holding its compact JSON text), then one
// item per upload that `user_input_items` turns into one.
std::vector<json> input_items(const json& content,
                              std::span<const session_log::UserUpload> uploads);

// {"path", "type": "localImage"} for an image/* upload, {"path", "type":
// "localAudio"} for audio/* (the part before '/' compared exactly), else
// nothing.
std::optional<json> user_input_items(const session_log::UserUpload& upload);

// {"maxTokens", "percentage", "totalTokens"} of a Codex token usage: the last
// call's input plus output tokens against `modelContextWindow` (null, and
// the percentage null, without one; the percentage also null for 0).
json context_usage(const json& token_usage);

// The "system"/"init" event of a Codex session working in `cwd`: the
// transcoder's session and model in force, no tools, permission mode "default".
json synthetic_system_init(const CodexTranscoder& transcoder, std::string_view cwd);

// The prices of Codex's own models, for a session without a provider.
PriceTable builtin_prices();

// The `value` of the option equal to `wanted`, else the first option's
// `value` when it is a string; nothing for an empty or non-array list.
std::optional<std::string> pick_option_value(const std::optional<std::string>& wanted,
                                             const json& options);

// The JSON value of each line of buffered rollout text, in order. Lines are
// cut at "\n" (a "\r" before it dropped), trimmed, and skipped when blank;
// a line that is not JSON is skipped with a debug log
// "skipping unparseable rollout line".
std::vector<json> rollout_records(std::string_view text);

}  // namespace session_engine::transcode
