#pragma once
// The order in which a JSON value (`nlohmann::json`) holds an object's
// members: by key in byte order, and of repeated keys only the last, which
// came last in the text. Both the canonical writer and `canonicalize` put a
// tree's members in this order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "support/json/value.hpp"

namespace support::json {

// Calls `visit` with each member of `members` that the JSON value keeps, in
// the value's order. `M` is `Member` or `const Member`. Most objects are
// small, so their order is sorted on the stack.
template <class M, class Visit>
void visit_canonical_members(std::span<M> members, Visit&& visit) {
  constexpr std::size_t kOnStack = 16;
  std::array<M*, kOnStack> on_stack;
  std::vector<M*> on_heap;
  std::span<M*> order;
  if (members.size() <= kOnStack) {
    order = std::span(on_stack.data(), members.size());
  } else {
    on_heap.resize(members.size());
    order = on_heap;
  }
  for (std::size_t i = 0; i < members.size(); ++i) order[i] = &members[i];
  std::stable_sort(order.begin(), order.end(), [](M* a, M* b) { return a->key < b->key; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    visit(*order[i]);
  }
}

}  // namespace support::json
