#pragma once
// The JSON-RPC id of a codex request known to the daemon only as text.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace codex {

// A number when all of `text` is a signed decimal integer that fits 64 bits
// (a leading '+' and leading zeros are accepted: "+7" and "007" give 7, "-0"
// gives 0); otherwise the string `text` unchanged.
nlohmann::json parse_i64(std::string_view text);

}  // namespace codex
