#pragma once
// TEMPORARY stand-in until the converter lands from the reader/writer branch.
#include "support/json/value.hpp"
#include <nlohmann/json_fwd.hpp>
namespace support::json {
nlohmann::json to_value(const Node& node);
Node from_value(const nlohmann::json& value);
}  // namespace support::json
