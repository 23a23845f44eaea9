#include "claude-agent-sdk/decode.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/unicode.hpp"

namespace claude {
namespace {

bool has_repeated_key(const std::vector<support::json::Member>& members) {
  constexpr std::size_t kPairwiseLimit = 16;
  if (members.size() < 2) return false;
  if (members.size() <= kPairwiseLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& member : members) keys.push_back(member.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Gives a tree the members of the JSON value it stands for: of members with
// the same key only the last. Decoding that tree gives what decoding the value
// would, without building the value first. The order of the other members is
// left alone: fields are found by key, and free-form members become values
// whose objects keep their own order.
void canonicalize(support::json::Node& node) {
  if (node.is_array()) {
    for (auto& element : node.elements()) canonicalize(element);
    return;
  }
  if (!node.is_object()) return;
  auto& members = node.members();
  if (has_repeated_key(members)) {
    std::stable_sort(members.begin(), members.end(),
                     [](const support::json::Member& a, const support::json::Member& b) {
                       return a.key < b.key;
                     });
    // Of each run of equal keys keep the last, which came last in the text.
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
      auto next = std::next(it);
      if (next != members.end() && next->key == it->key) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members.erase(kept, members.end());
  }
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
