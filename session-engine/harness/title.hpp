#pragma once
// A session's title taken from what its user wrote first.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "session-log/event.hpp"

namespace session_engine::harness {

// The longest title, in Unicode code points.
inline constexpr std::size_t kTitleLength = 200;

// The title a user message's `content` gives: its text (the string itself, or
// the `text` of the first "text" element of an array), cut before the first
// "<user-uploads>" block, its words joined by single spaces, at most
// `kTitleLength` code points. None when nothing is left.
std::optional<std::string> message_title(const nlohmann::json& content);

// The title of the first user message, of any stream, that gives one.
std::optional<std::string> title_from_first_message(std::span<const session_log::LogEvent> events);

}  // namespace session_engine::harness
