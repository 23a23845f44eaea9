/*
 * Turns a captured path segment into text, then, for an id, into a UUID. decode_path_uuid runs
 * decode_path_text first, so bad UTF-8 is reported before any UUID parse failure.
 */
#include "darezazivuv/api/path_decode.hpp"

#include "darezazivuv/api/query_decode.hpp"
#include "support/utf8.hpp"

namespace darezazivuv::api {

std::variant<std::string, ErrorAnswer> decode_path_text(std::string_view name,
                                                        std::string_view captured) {
  // Unlike the query, `+` stays literal here, so "a+b" stays "a+b"; a `%` without two hex digits
  // after it also passes through unchanged.
  std::string decoded = percent_decode(captured, /*plus_is_space=*/false);
  // The check runs on the decoded bytes, so "%FF" becomes a lone 0xFF byte and is refused.
  if (!support::is_valid_utf8(decoded)) {
    return ErrorAnswer{400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"};
  }
  return decoded;
}

std::variant<support::Uuid, ErrorAnswer> decode_path_uuid(std::string_view name,
                                                          std::string_view captured) {
  auto text = decode_path_text(name, captured);
  if (auto* refused = std::get_if<ErrorAnswer>(&text)) return std::move(*refused);
  const std::string& value = std::get<std::string>(text);
  auto id = support::Uuid::parse_any(value);
  if (!id) {
    // The message quotes the decoded value, not the raw capture.
    return ErrorAnswer{400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" +
                                value + "`: UUID parsing failed: " + id.error().message()};
  }
  return id.value();
}

}  // namespace darezazivuv::api
