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
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
  Node() noexcept {}
  Node(Node&& other) noexcept;
  Node(const Node& other);
  Node& operator=(Node&& other) noexcept;
  Node& operator=(const Node& other);
  ~Node();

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

  // Accessors; each is only meaningful for its own kind. Read through a
  // const node, a container or text of another kind reads as empty; the
  // mutable ones require the node to be of their kind.
  bool as_bool() const { return scalar_.b; }
  std::uint64_t as_unsigned() const { return scalar_.u; }
  std::int64_t as_signed() const { return scalar_.i; }
  double as_double() const { return scalar_.d; }
  const std::string& as_string() const;
  std::string& as_string() { return text_; }
  const std::vector<Node>& elements() const;
  std::vector<Node>& elements() { return elements_; }
  const std::vector<Member>& members() const;
  std::vector<Member>& members() { return members_; }

 private:
  friend class Reader;  // builds nodes in place
  Node(Kind kind, Position at);
  // Makes this null node one of `kind` with its empty text or container in
  // place, and returns that.
  std::string& become_string(Position at);
  std::vector<Node>& become_array(Position at);
  std::vector<Member>& become_object(Position at);
  // Makes this node, holding nothing yet, a copy of `other` (an lvalue) or
  // the new owner of what `other` (an rvalue) holds.
  template <class Other>
  void init_from(Other&& other) noexcept(std::is_rvalue_reference_v<Other&&>);
  void destroy() noexcept;

  // The text and the containers share one slot with the scalar, so a node
  // is 48 bytes: trees of agent output hold many small nodes, and every
  // growth of a container moves them.
  Kind kind_ = Kind::null;
  Position position_;
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  union {
    Scalar scalar_{.u = 0};
    std::string text_;
    std::vector<Node> elements_;
    std::vector<Member> members_;
  };
};

struct Member {
  std::string key;
  Node value;
};

// Defined once `Member` is complete: clang instantiates the member vectors'
// destructors with these bodies.
inline Node::Node(Kind kind, Position at) : kind_(kind), position_(at) {
  if (kind == Kind::array) new (&elements_) std::vector<Node>();
  if (kind == Kind::object) new (&members_) std::vector<Member>();
}
inline Node Node::null(Position at) { return Node(Kind::null, at); }
inline Node Node::array() { return Node(Kind::array, {}); }
inline Node Node::object() { return Node(Kind::object, {}); }

inline void Node::destroy() noexcept {
  switch (kind_) {
    case Kind::string:
      text_.~basic_string();
      break;
    case Kind::array:
      elements_.~vector();
      break;
    case Kind::object:
      members_.~vector();
      break;
    default:
      break;
  }
}

template <class Other>
void Node::init_from(Other&& other) noexcept(std::is_rvalue_reference_v<Other&&>) {
  kind_ = other.kind_;
  position_ = other.position_;
  switch (kind_) {
    case Kind::string:
      new (&text_) std::string(std::forward<Other>(other).text_);
      break;
    case Kind::array:
      new (&elements_) std::vector<Node>(std::forward<Other>(other).elements_);
      break;
    case Kind::object:
      new (&members_) std::vector<Member>(std::forward<Other>(other).members_);
      break;
    default:
      scalar_ = other.scalar_;
      break;
  }
}

inline Node::Node(Node&& other) noexcept { init_from(std::move(other)); }

inline Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    // Taken out first: `other` may lie inside this node's own tree.
    Node taken(std::move(other));
    destroy();
    init_from(std::move(taken));
  }
  return *this;
}

inline Node::~Node() { destroy(); }

// Empty stand-ins for reading a node of another kind through a const node.
inline const std::string& Node::as_string() const {
  if (kind_ == Kind::string) return text_;
  static const std::string empty;
  return empty;
}

inline const std::vector<Node>& Node::elements() const {
  if (kind_ == Kind::array) return elements_;
  static const std::vector<Node> empty;
  return empty;
}

inline const std::vector<Member>& Node::members() const {
  if (kind_ == Kind::object) return members_;
  static const std::vector<Member> empty;
  return empty;
}

inline std::string& Node::become_string(Position at) {
  kind_ = Kind::string;
  position_ = at;
  return *new (&text_) std::string();
}

inline std::vector<Node>& Node::become_array(Position at) {
  kind_ = Kind::array;
  position_ = at;
  return *new (&elements_) std::vector<Node>();
}

inline std::vector<Member>& Node::become_object(Position at) {
  kind_ = Kind::object;
  position_ = at;
  return *new (&members_) std::vector<Member>();
}

}  // namespace support::json
