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
  Node node(Kind::string, at);
  node.text_ = std::move(value);
  return node;
}

Node Node::array(std::vector<Node> elements, Position at) {
  Node node(Kind::array, at);
  node.elements_ = std::move(elements);
  return node;
}

Node Node::object(std::vector<Member> members, Position at) {
  Node node(Kind::object, at);
  node.members_ = std::move(members);
  return node;
}

}  // namespace support::json
