/*
 * Out-of-line factories and copy operations for `Node`. Scalar factories use the private kind
 * constructor and then set the matching `scalar_` member. String and container factories start
 * from a default (null) node, use `become_*` to construct the member in place, and then move the
 * argument into it. Copying goes through `init_from` with an lvalue, so the whole subtree is
 * copied deeply.
 */
#include "support/json/value.hpp"

#include <utility>

namespace support::json {

Node Node::boolean(bool value, Position at) {
  Node node(Kind::boolean, at);
  node.scalar_.b = value;
  return node;
}

Node Node::unsigned_integer(std::uint64_t value, Position at) {
  Node node(Kind::unsigned_integer, at);
  node.scalar_.u = value;
  return node;
}

Node Node::signed_integer(std::int64_t value, Position at) {
  Node node(Kind::signed_integer, at);
  node.scalar_.i = value;
  return node;
}

Node Node::floating(double value, Position at) {
  Node node(Kind::floating, at);
  node.scalar_.d = value;
  return node;
}

Node Node::string(std::string value, Position at) {
  // A default node is null, so no string exists in the slot yet, and become_string can construct
  // one there without destroying anything first.
  Node node;
  node.become_string(at) = std::move(value);
  return node;
}

Node Node::array(std::vector<Node> elements, Position at) {
  Node node;
  node.become_array(at) = std::move(elements);
  return node;
}

Node Node::object(std::vector<Member> members, Position at) {
  Node node;
  node.become_object(at) = std::move(members);
  return node;
}

Node::Node(const Node& other) { init_from(other); }

Node& Node::operator=(const Node& other) {
  // Copy first: `other` may lie inside this node's own tree.
  if (this != &other) *this = Node(other);
  return *this;
}

}  // namespace support::json
