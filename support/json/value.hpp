#pragma once
// The order-keeping JSON tree that the strict reader produces.
//
// Unlike `nlohmann::json`, a `Node` keeps every object member in arrival
// order, duplicates included, and remembers where each value started in the
// text, so record decoders can report duplicate fields and positions.
// Numbers keep one of three classes: a non-negative integer that fits 64 bits
// is unsigned, a negative one that fits is signed, everything else (a fraction,
// an exponent, `-0`, or an integer beyond 64 bits) is a double.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support::json {

// Where a value starts in the text: line counted from 1, column the number of
// bytes from the start of that line up to and including the value's first
// byte. Line 0 means "no position" (a tree built from an in-memory value).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct Member;
class Reader;

class Node {
 public:
  Node() = default;
  static Node null(Position at = {});
  static Node boolean(bool value, Position at = {});
  static Node unsigned_integer(std::uint64_t value, Position at = {});
  static Node signed_integer(std::int64_t value, Position at = {});
  static Node floating(double value, Position at = {});
  static Node string(std::string value, Position at = {});
  static Node array(std::vector<Node> elements, Position at = {});
  static Node object(std::vector<Member> members, Position at = {});
  // Empty ones. (Not default arguments: clang would need `Member` complete.)
  static Node array();
  static Node object();

  Kind kind() const { return kind_; }
  Position position() const { return position_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_string() const { return kind_ == Kind::string; }

  // Accessors; each is only meaningful for its own kind.
  bool as_bool() const { return scalar_.b; }
  std::uint64_t as_unsigned() const { return scalar_.u; }
  std::int64_t as_signed() const { return scalar_.i; }
  double as_double() const { return scalar_.d; }
  const std::string& as_string() const { return text_; }
  std::string& as_string() { return text_; }
  const std::vector<Node>& elements() const { return elements_; }
  std::vector<Node>& elements() { return elements_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

 private:
  friend class Reader;  // builds nodes in place
  Node(Kind kind, Position at);

  Kind kind_ = Kind::null;
  Position position_;
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } scalar_{.u = 0};
  std::string text_;
  std::vector<Node> elements_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Node value;
};

// Defined once `Member` is complete: clang instantiates the member vectors'
// destructors with these bodies.
inline Node::Node(Kind kind, Position at) : kind_(kind), position_(at) {}
inline Node Node::null(Position at) { return Node(Kind::null, at); }
inline Node Node::array() { return Node(Kind::array, {}); }
inline Node Node::object() { return Node(Kind::object, {}); }

}  // namespace support::json
