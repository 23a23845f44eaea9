/*
 * Converts between the reader's `Node` tree and `nlohmann::json`, and reshapes a tree in place
 * into the form of the value it stands for. One template walks a tree for both `to_value`
 * overloads: it copies texts from a const tree and moves them out of a mutable one. `from_value`
 * recurses the other way and folds nlohmann's extra kinds into the tree's kinds. `canonicalize`
 * lets `visit_canonical_members` choose and order each object's members, then recurses into the
 * members it kept.
 */
#include "support/json/convert.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json/canonical_order.hpp"

namespace support::json {

namespace {

// Builds `out` in place, so no value is moved once made. A const `N` copies
// the texts and keys; a mutable one moves them out of the tree.
template <class N>
void build_value(N& node, nlohmann::json& out) {
  // True only for the `Node&&` overload, where `N` is deduced as a non-const `Node`.
  constexpr bool kTake = !std::is_const_v<N>;
  // `decltype(auto)` returns an rvalue reference when taking and an lvalue reference otherwise, so
  // the assignment to `out` picks nlohmann's move or copy.
  const auto text = [](auto& string) -> decltype(auto) {
    if constexpr (kTake) {
      return std::move(string);
    } else {
      return string;
    }
  };
  switch (node.kind()) {
    case Kind::null:
      out = nullptr;
      return;
    case Kind::boolean:
      out = node.as_bool();
      return;
    case Kind::unsigned_integer:
      out = node.as_unsigned();
      return;
    case Kind::signed_integer:
      out = node.as_signed();
      return;
    case Kind::floating:
      out = node.as_double();
      return;
    case Kind::string:
      out = text(node.as_string());
      return;
    case Kind::array: {
      out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      // Reserving first means `emplace_back` never reallocates, so an element already built is
      // never moved while later ones are made.
      elements.reserve(node.elements().size());
      for (N& element : node.elements()) build_value(element, elements.emplace_back());
      return;
    }
    case Kind::object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (auto& member : node.members()) {
        // Keys mostly come in order, so the end is the likely place (and
        // `emplace_hint` compares fewer keys than `try_emplace` on the way).
        // A repeated key finds its earlier member, whose value the later
        // one replaces.
        auto slot = members.emplace_hint(members.end(), text(member.key), nullptr);
        build_value(member.value, slot->second);
      }
      return;
    }
  }
}

}  // namespace

nlohmann::json to_value(const Node& node) {
  nlohmann::json value;
  // `N` is deduced as `const Node`, so texts and keys are copied.
  build_value(node, value);
  return value;
}

nlohmann::json to_value(Node&& node) {
  nlohmann::json value;
  // `node` is named, so it is an lvalue of type `Node` here: `N` is deduced non-const and the
  // taking path is used.
  build_value(node, value);
  return value;
}

Node from_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      // `discarded` is what nlohmann returns from a parse that failed without exceptions; it maps
      // to null.
      return Node::null();
    case Type::boolean:
      return Node::boolean(value.get<bool>());
    case Type::number_unsigned:
      return Node::unsigned_integer(value.get<std::uint64_t>());
    case Type::number_integer: {
      const auto number = value.get<std::int64_t>();
      // Example: `json(5)` holds `number_integer` 5 and becomes unsigned 5, while `json(-3)` stays
      // signed -3.
      if (number >= 0) return Node::unsigned_integer(static_cast<std::uint64_t>(number));
      return Node::signed_integer(number);
    }
    case Type::number_float:
      return Node::floating(value.get<double>());
    case Type::string:
      return Node::string(value.get_ref<const nlohmann::json::string_t&>());
    // Binary data has no JSON form, so each byte becomes an unsigned element: bytes 1 and 255 give
    // the array [1, 255].
    case Type::binary: {
      std::vector<Node> bytes;
      for (const std::uint8_t byte : value.get_binary())
        bytes.push_back(Node::unsigned_integer(byte));
      return Node::array(std::move(bytes));
    }
    case Type::array: {
      std::vector<Node> elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(from_value(element));
      return Node::array(std::move(elements));
    }
    case Type::object: {
      std::vector<Member> members;
      members.reserve(value.size());
      // `object_t` is ordered by key, so the members arrive in ascending key order with no key
      // repeated.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        members.push_back(Member{key, from_value(member)});
      }
      return Node::object(std::move(members));
    }
  }
  return Node::null();
}

void canonicalize(Node& node) {
  // An array keeps every element and their order; only the objects inside it are reshaped.
  if (node.is_array()) {
    for (auto& element : node.elements()) canonicalize(element);
    return;
  }
  if (!node.is_object()) return;
  auto& members = node.members();
  std::vector<Member> kept;
  kept.reserve(members.size());
  // Each member that the visitor hands over is moved into `kept` in the order it is given; members
  // it never hands over are dropped when `members` is replaced.
  visit_canonical_members(std::span<Member>(members),
                          [&](Member& member) { kept.push_back(std::move(member)); });
  members = std::move(kept);
  // Recursion comes after the reshaping, so it reaches only the members that were kept.
  for (auto& member : members) canonicalize(member.value);
}

}  // namespace support::json
