#pragma once
// support::Uuid as a record field: a JSON string in any of the four standard
// forms (`Uuid::parse_any`); any other text fails with "UUID parsing failed: "
// and the reason, any other JSON type with the expectation
// "a formatted UUID string".

#include <string>
#include <string_view>

#include "support/json/decode_error.hpp"
#include "support/json/record.hpp"
#include "support/uuid.hpp"

template <>
struct support::json::Describe<support::Uuid> {
  static constexpr std::string_view text_expecting = "a formatted UUID string";
  static DecodeResult<support::Uuid> parse_text(std::string_view text) {
    auto parsed = support::Uuid::parse_any(text);
    if (!parsed) return decode_failure("UUID parsing failed: " + parsed.error().message());
    return parsed.value();
  }
};
