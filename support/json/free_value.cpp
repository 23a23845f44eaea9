/*
 * Implements the deferred value. A kept tree sits behind an atomic pointer until the first `get`.
 * That call moves the tree into a JSON value under a lock chosen by the object's address, then
 * frees the tree. `write` emits a tree that is still kept in canonical form without making the
 * value. `ExtraMembers` stores its unnamed members as one object tree inside a `FreeValue` and
 * presents the resulting map.
 */
#include "support/json/free_value.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "support/json/convert.hpp"
#include "support/json/strict_equal.hpp"
#include "support/json/writer.hpp"

namespace support::json {

namespace {

// Values are made seldom and quickly, so a few locks shared by address serve
// every `FreeValue` without making each one carry its own.
std::mutex& lock_for(const void* at) {
  static std::array<std::mutex, 16> locks;
  // The shift drops low address bits that aligned objects share, spreading neighbours across the
  // 16 locks; two objects sharing a lock are only serialized.
  return locks[(reinterpret_cast<std::uintptr_t>(at) >> 4) % locks.size()];
}

}  // namespace

FreeValue FreeValue::kept(Node tree) {
  FreeValue out;
  out.keep(std::move(tree));
  return out;
}

void FreeValue::drop_tree() noexcept { delete tree_.exchange(nullptr, std::memory_order_relaxed); }

void FreeValue::clear() noexcept {
  drop_tree();
  value_ = nullptr;
}

FreeValue& FreeValue::operator=(const FreeValue& other) {
  // The copy constructor makes `other`'s value; move assignment then installs the copy.
  if (this != &other) *this = FreeValue(other);
  return *this;
}

void FreeValue::make() const {
  std::lock_guard lock(lock_for(this));
  // Checked again under the lock: a thread that waited finds null here and returns, using the
  // value the first thread made.
  Node* tree = tree_.load(std::memory_order_relaxed);
  if (tree == nullptr) return;
  value_ = to_value(std::move(*tree));
  // The release store follows the assignment to `value_`, so a reader whose acquire load sees null
  // also sees the made value.
  tree_.store(nullptr, std::memory_order_release);
  delete tree;
}

void write(std::string& out, const FreeValue& value) {
  if (value.tree_.load(std::memory_order_acquire) != nullptr) {
    // Held so that no other reader makes the value out of the tree meanwhile.
    std::lock_guard lock(lock_for(&value));
    // Loaded again under the lock, since `make` may have finished between the first check and the
    // locking.
    if (const Node* tree = value.tree_.load(std::memory_order_relaxed)) {
      write_canonical(out, *tree);
      return;
    }
  }
  write(out, value.value_);
}

bool operator==(const FreeValue& a, const FreeValue& b) { return strict_equal(a.get(), b.get()); }
bool operator==(const FreeValue& a, const nlohmann::json& b) { return strict_equal(a.get(), b); }

void ExtraMembers::keep(std::vector<Member>&& members) {
  if (members.empty()) {
    clear();
  } else {
    members_.keep(Node::object(std::move(members)));
  }
}

const ExtraMembers::Map& ExtraMembers::get() const {
  const nlohmann::json& value = members_.get();
  if (value.is_object()) return value.get_ref<const Map&>();
  // An empty `ExtraMembers` holds null, so it shows one shared empty map.
  static const Map none;
  return none;
}

ExtraMembers::Map& ExtraMembers::get() {
  nlohmann::json& value = members_.get();
  // A null value becomes an empty object, so the caller can insert into the map.
  if (!value.is_object()) value = nlohmann::json::object();
  return value.get_ref<Map&>();
}

bool operator==(const ExtraMembers& a, const ExtraMembers& b) {
  const auto& x = a.get();
  const auto& y = b.get();
  if (x.size() != y.size()) return false;
  // Both maps are sorted by key and have equal sizes, so walking them in step compares matching
  // pairs and `j` never runs past its end.
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace support::json
