#pragma once
// A record's free-form member: any JSON value, read or built.
//
// Decoding a stored or received text keeps such a member as the reader's
// tree and makes the `nlohmann::json` value only when something asks for it.
// Most decoded records are passed on, counted or looked at by their typed
// fields alone, and building a value (a map node per member, an allocation
// per text) would cost more than reading the text did.
//
// Reads are safe from several threads at once: the first one makes the
// value, under a lock, and every later one sees it made. Changing or moving
// a `FreeValue` needs the caller to be its only user, as for any value.

#include <atomic>
#include <nlohmann/json.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/value.hpp"

namespace support::json {

class FreeValue {
 public:
  FreeValue() noexcept : value_() {}
  // A value built in code: implicit, so a field is set as a JSON value is
  // (`.content = "text"`, `.input = {{"command", "ls"}}`).
  FreeValue(nlohmann::json value) noexcept : value_(std::move(value)) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FreeValue> &&
             !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
             std::is_constructible_v<nlohmann::json, T &&>)
  FreeValue(T&& value) : FreeValue(nlohmann::json(std::forward<T>(value))) {}
  FreeValue(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init)
      : FreeValue(nlohmann::json(init)) {}

  // A tree the reader made, canonical or not: its value is what
  // `to_value` gives, of repeated keys the last.
  static FreeValue kept(Node tree);
  // Makes this one such a value, in place.
  void keep(Node&& tree) {
    if (!holds_nothing()) clear();
    tree_.store(new Node(std::move(tree)), std::memory_order_relaxed);
  }

  FreeValue(const FreeValue& other) : value_(other.get()) {}
  // Moving leaves `other` null (nlohmann's move does so for the value).
  FreeValue(FreeValue&& other) noexcept
      : tree_(other.tree_.load(std::memory_order_relaxed)), value_(std::move(other.value_)) {
    other.tree_.store(nullptr, std::memory_order_relaxed);
  }
  FreeValue& operator=(const FreeValue& other);
  FreeValue& operator=(FreeValue&& other) noexcept {
    // Most records are decoded into fresh ones, whose members hold nothing
    // yet: that case touches neither tree nor value.
    if (this != &other) {
      if (!holds_nothing()) clear();
      tree_.store(other.tree_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      other.tree_.store(nullptr, std::memory_order_relaxed);
      if (!other.value_.is_null()) value_ = std::move(other.value_);
    }
    return *this;
  }
  ~FreeValue() {
    if (tree_.load(std::memory_order_relaxed) != nullptr) drop_tree();
    if (!value_.is_null()) value_.~basic_json();
  }

  // Neither a kept tree nor a value other than null: a fresh member's state.
  bool holds_nothing() const {
    return tree_.load(std::memory_order_relaxed) == nullptr && value_.is_null();
  }
  // Makes it null. Needs the only user, as moving does.
  void clear() noexcept;

  // The value, made on the first call.
  const nlohmann::json& get() const {
    if (tree_.load(std::memory_order_acquire) != nullptr) make();
    return value_;
  }
  // The value to change in place.
  nlohmann::json& get() {
    if (tree_.load(std::memory_order_acquire) != nullptr) make();
    return value_;
  }
  operator const nlohmann::json&() const { return get(); }
  const nlohmann::json& operator*() const { return get(); }
  nlohmann::json& operator*() { return get(); }
  const nlohmann::json* operator->() const { return &get(); }
  nlohmann::json* operator->() { return &get(); }

  // Appends the value's text, as `write` would for the made value; a kept
  // tree is written as it stands, without making the value.
  friend void write(std::string& out, const FreeValue& value);

  // Strict, as `strict_equal`: `1` and `1.0` differ.
  friend bool operator==(const FreeValue& a, const FreeValue& b);
  friend bool operator==(const FreeValue& a, const nlohmann::json& b);
  template <class T>
    requires(!std::is_same_v<T, FreeValue> && !std::is_same_v<T, nlohmann::json> &&
             std::is_constructible_v<nlohmann::json, const T&>)
  friend bool operator==(const FreeValue& a, const T& b) {
    return a == nlohmann::json(b);
  }

 private:
  void make() const;
  void drop_tree() noexcept;

  // The tree while the value is not made yet, null once `value_` holds it.
  // Held apart so that a record with free-form members stays small: pages
  // hold a thousand events at a time.
  mutable std::atomic<Node*> tree_{nullptr};
  // In a union so that a null value, the usual state, is left without the
  // out-of-line call nlohmann's destructor makes for every value.
  union {
    mutable nlohmann::json value_;
  };
};

// A record's `extra`: the members its table does not name, in ascending key
// order, last of a repeated key. Always an object: an empty one holds no
// value at all, so most records, which have no unnamed member, allocate
// nothing for it. Decoding by taking keeps the members as read, as a
// `FreeValue` does, and makes their map when something looks.
//
// Looked into through the map's own interface, or with `member` and
// `string_member` (lookup.hpp).
class ExtraMembers {
 public:
  using Map = nlohmann::json::object_t;

  ExtraMembers() = default;
  ExtraMembers(Map members) : members_(members.empty() ? FreeValue() : FreeValue(std::move(members))) {}
  ExtraMembers(std::initializer_list<Map::value_type> members) : ExtraMembers(Map(members)) {}
  // Makes this one hold members as the reader took them out of an object.
  void keep(std::vector<Member>&& members);

  const Map& get() const;
  Map& get();

  bool empty() const { return get().empty(); }
  std::size_t size() const { return get().size(); }
  Map::const_iterator begin() const { return get().begin(); }
  Map::const_iterator end() const { return get().end(); }
  Map::const_iterator find(std::string_view key) const { return get().find(key); }
  nlohmann::json& operator[](const std::string& key) { return get()[key]; }
  void clear() {
    if (!members_.holds_nothing()) members_.clear();
  }

  friend bool operator==(const ExtraMembers& a, const ExtraMembers& b);
  // As a JSON value, the object of its members (not a list of pairs, as a
  // range with `begin` and `end` would otherwise become).
  friend void to_json(nlohmann::json& out, const ExtraMembers& extra) { out = extra.get(); }

 private:
  // Null while there is no member.
  FreeValue members_;
};

}  // namespace support::json
