#pragma once
// TEMPORARY stand-in until the writer lands from the reader/writer branch.
#include "support/json/value.hpp"
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
namespace support::json {
void append_string(std::string& out, std::string_view text);
void write(std::string& out, const nlohmann::json& value);
void write(std::string& out, const Node& node);
}  // namespace support::json
