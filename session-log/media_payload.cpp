/*
 * Recognises the presentation tools' answer in a tool's output and builds a `media` payload from
 * it. Error results and text that cannot start a JSON object are rejected before any parsing. The
 * text is then read into a tree, and the marker, the required fields and the blob name are checked
 * in turn. The optional strings are copied last. Each member lookup searches from the last member
 * backwards, so a repeated key resolves the way it would if the text were read into a JSON value.
 */
#include "session-log/media_payload.hpp"

#include <algorithm>

#include "support/json/reader.hpp"

namespace session_log {

namespace json = support::json;

namespace {

// The member `key` of an object tree; of repeated keys the last one counts,
// as when the text is read into a JSON value.
const json::Node* member(const json::Node& object, std::string_view key) {
  const auto& members = object.members();
  // For example, {"blob":"a","blob":"b"} gives "b".
  const auto found = std::find_if(members.rbegin(), members.rend(),
                                  [&](const json::Member& m) { return m.key == key; });
  return found == members.rend() ? nullptr : &found->value;
}

const std::string* string_member(const json::Node& object, std::string_view key) {
  const json::Node* value = member(object, key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<std::string> optional_string(const json::Node& object, std::string_view key) {
  const std::string* value = string_member(object, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

std::optional<EventPayload::Media> media_payload(std::string_view tool_use_id,
                                                 std::string_view output, bool is_error) {
  if (is_error) return std::nullopt;
  // Most tool output is not JSON at all; an answer is always an object.
  const auto first = output.find_first_not_of(" \t\n\r");
  // Empty or whitespace-only output, or text that starts with anything but '{' (such as "ok" or "
  // [1]"), returns without being parsed.
  if (first == std::string_view::npos || output[first] != '{') return std::nullopt;
  auto tree = json::read(output);
  if (!tree) return std::nullopt;
  const json::Node& answer = tree.value();

  const std::string* marker = string_member(answer, "fernhollow");
  if (!marker || *marker != "media") return std::nullopt;
  const std::string* blob = string_member(answer, "blob");
  const std::string* mime = string_member(answer, "mime");
  const json::Node* size = member(answer, "size_bytes");
  // A negative, fractional or string `size_bytes` rejects the answer, because only an unsigned
  // integer kind passes.
  if (!blob || !mime || !size || size->kind() != json::Kind::unsigned_integer) return std::nullopt;
  // A rejected name yields no payload at all; a partial payload is never returned.
  if (!is_blob_name(*blob)) return std::nullopt;

  // An optional field that is absent, or is not a string, becomes nullopt.
  return EventPayload::Media{
      .tool_use_id = std::string(tool_use_id),
      .path = optional_string(answer, "path"),
      .blob = *blob,
      .mime = *mime,
      .size_bytes = size->as_unsigned(),
      .title = optional_string(answer, "title"),
      .caption = optional_string(answer, "caption"),
  };
}

}  // namespace session_log
