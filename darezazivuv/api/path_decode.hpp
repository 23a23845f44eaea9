#pragma once
// Reading a route's path parameters, each captured as the request wrote it:
// percent-decoded (`+` stays itself), then, for a session or project `{id}`,
// read as a UUID in any of its four forms. The rejection is 400
// "Invalid URL: {detail}", the detail "Cannot parse `{name}` with value
// `{value}`: UUID parsing failed: {reason}" or "Invalid UTF-8 in `{name}`".

#include <string>
#include <string_view>
#include <variant>

#include "darezazivuv/api/responses.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// Parameter `name` as text.
std::variant<std::string, ErrorAnswer> decode_path_text(std::string_view name,
                                                        std::string_view captured);
// Parameter `name` as a UUID.
std::variant<support::Uuid, ErrorAnswer> decode_path_uuid(std::string_view name,
                                                          std::string_view captured);

}  // namespace darezazivuv::api
