#include "claude-agent-sdk/decode.hpp"

#include <algorithm>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/unicode.hpp"

namespace claude {
namespace {

// Gives a tree the shape of the JSON value it stands for: the members of
// every object in byte order of their keys, and of members with the same key
// only the last. Decoding that tree gives what decoding the value would,
// without building the value first.
void canonicalize(support::json::Node& node) {
  if (node.is_array()) {
    for (auto& element : node.elements()) canonicalize(element);
    return;
  }
  if (!node.is_object()) return;
  auto& members = node.members();
  std::stable_sort(
      members.begin(), members.end(),
      [](const support::json::Member& a, const support::json::Member& b) { return a.key < b.key; });
  // Of each run of equal keys keep the last, which came last in the text.
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = std::next(it);
    if (next != members.end() && next->key == it->key) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  members.erase(kept, members.end());
  for (auto& member : members) canonicalize(member.value);
}

}  // namespace

Event decode_event(const nlohmann::json& value) {
  auto decoded = support::json::decode_value<Event>(value);
  // A lenient union always has `Unknown` to fall back on; should the layer
  // still refuse, keep the line rather than lose it.
  if (decoded.has_error()) return Unknown{value};
  return std::move(decoded).value();
}

support::json::DecodeResult<std::optional<Event>> decode_line(std::string_view line) {
  std::string_view text = support::trim(line);
  if (text.empty()) return std::optional<Event>();
  auto tree = support::json::read(text);
  if (tree.has_error()) return support::outcome::failure(std::move(tree).error());
  canonicalize(tree.value());
  auto decoded = support::json::decode<Event>(
      tree.value(), {.positions = false, .excess = support::json::ExcessElements::fewer_in_array});
  if (decoded.has_error())
    return std::optional<Event>(Unknown{support::json::to_value(tree.value())});
  return std::optional<Event>(std::move(decoded).value());
}

}  // namespace claude
