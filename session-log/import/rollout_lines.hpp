#pragma once
// Reading the lines of a Codex rollout file: JSON lines that the agent appends
// while a session runs. The caller hands over the complete lines it read (up to
// and including the last line feed); each readable line becomes one JSON value.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace session_log::import {

// One JSON value per line of `text`, in line order. Lines end at a line feed,
// a carriage return before it included; text after the last line feed is one
// more line. Bytes that are not UTF-8 are read as U+FFFD. Each line is trimmed of Unicode white space; a blank line is
// skipped silently, a line that is not exactly one JSON value (nested at most
// 127 levels) is skipped with a debug event naming the error and `path`. The
// values are taken as they are: a number or a string is returned like an
// object. Never fails; each line skipped for not being JSON adds one to
// `*unreadable` when that is given.
std::vector<nlohmann::json> read_rollout_lines(std::string_view text, std::string_view path,
                                               std::uint64_t* unreadable = nullptr);

}  // namespace session_log::import
