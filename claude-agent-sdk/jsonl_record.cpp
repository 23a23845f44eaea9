/*
 * Turns one transcript line into a `JsonlRecord`. `parse_record` reads the text into a tree, and
 * `decode_tree` rejects a repeated `type` before handing the tree to the table-driven decoder.
 * Anything that decoder refuses becomes the `Unknown` alternative at index 5, so a line that is
 * JSON never fails. The accessors pick alternatives by index, and `uuid`, `parent_uuid` and
 * `is_sidechain` fall back to reading the raw value of an `Unknown`.
 */
#include "claude-agent-sdk/jsonl_record.hpp"

#include "support/json/convert.hpp"
#include "support/json/lookup.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"

namespace claude::jsonl {

namespace {

using support::json::Node;

// A tag met twice makes the line no record of a kind: which `type` would
// count is anybody's guess. The union's own reader takes the last one, so
// the check comes first.
bool has_repeated_tag(const Node& node) {
  // A non-object has no members to repeat; the decoder then decides what becomes of it.
  if (!node.is_object()) return false;
  int tags = 0;
  for (const auto& member : node.members()) {
    // Only top-level members are counted, and the scan stops at the second `type`.
    if (member.key == "type" && ++tags > 1) return true;
  }
  return false;
}

JsonlRecord decode_tree(const Node& node) {
  if (!has_repeated_tag(node)) {
    auto decoded = support::json::decode<JsonlRecord>(node);
    if (decoded) return std::move(decoded).value();
  }
  // Both a repeated tag and any decode failure end up here, keeping the whole value.
  return JsonlRecord(std::in_place_index<5>, support::json::Unknown{support::json::to_value(node)});
}

const std::string* unknown_string(const nlohmann::json* value, std::string_view key) {
  return value == nullptr ? nullptr : support::json::string_member(*value, key);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string_view> view(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Indices 0 and 1 hold the same type, so `std::get_if<MessageRecord>` by type would not compile;
// the code goes by index instead.
const MessageRecord* JsonlRecord::message() const {
  if (index() == 0) return &std::get<0>(*this);
  if (index() == 1) return &std::get<1>(*this);
  return nullptr;
}

const SystemRecord* JsonlRecord::system() const { return std::get_if<2>(this); }
const SummaryRecord* JsonlRecord::summary() const { return std::get_if<3>(this); }
const LastPromptRecord* JsonlRecord::last_prompt() const { return std::get_if<4>(this); }

const nlohmann::json* JsonlRecord::unknown() const {
  const auto* raw = std::get_if<5>(this);
  return raw != nullptr ? &raw->value.get() : nullptr;
}

std::optional<std::string_view> JsonlRecord::uuid() const {
  if (const auto* body = message()) return std::string_view(body->uuid);
  if (const auto* body = system()) return view(body->uuid);
  // For summary and last-prompt records `unknown()` is null, which gives none. For an `Unknown`, a
  // `uuid` that is not a string also gives none.
  return view(unknown_string(unknown(), "uuid"));
}

std::optional<std::string_view> JsonlRecord::parent_uuid() const {
  if (const auto* body = message()) return view(body->parent_uuid);
  if (const auto* body = system()) return view(body->parent_uuid);
  return view(unknown_string(unknown(), "parentUuid"));
}

bool JsonlRecord::is_sidechain() const {
  if (const auto* body = message()) return body->is_sidechain.value_or(false);
  if (const auto* body = system()) return body->is_sidechain.value_or(false);
  if (const nlohmann::json* raw = unknown()) {
    const nlohmann::json* flag = support::json::member(*raw, "isSidechain");
    // A flag that is not a boolean, such as the string "true", counts as false.
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
  }
  return false;
}

support::Result<JsonlRecord> parse_record(std::string_view line) {
  auto tree = support::json::read(line);
  if (!tree) return support::failure(tree.error().to_error().context("failed to parse jsonl record"));
  return decode_tree(tree.value());
}

JsonlRecord record_from_value(const nlohmann::json& value) {
  return decode_tree(support::json::from_value(value));
}

}  // namespace claude::jsonl
