// TEMPORARY stand-ins for the reader/writer branch; removed when it lands.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/json/convert.hpp"
#include "support/json/number_text.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// Builds an nlohmann value from a tree, copying every text. Members are assigned by key, so a
// repeated key keeps its last value, and the object lists keys in nlohmann's sorted key order
// rather than in text order.
nlohmann::json to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return node.as_bool();
    case Kind::unsigned_integer: return node.as_unsigned();
    case Kind::signed_integer: return node.as_signed();
    case Kind::floating: return node.as_double();
    case Kind::string: return node.as_string();
    case Kind::array: {
      auto a = nlohmann::json::array();
      for (const auto& e : node.elements()) a.push_back(to_value(e));
      return a;
    }
    case Kind::object: {
      auto o = nlohmann::json::object();
      for (const auto& m : node.members()) o[m.key] = to_value(m.value);
      return o;
    }
  }
  // Reached only when the kind matches none of the cases above, and gives null.
  return nullptr;
}

// Builds a tree with no positions from an nlohmann value. A non-negative number_integer becomes
// unsigned_integer (a signed 5 gives an unsigned 5), so only negative integers stay signed.
Node from_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return Node::boolean(v.get<bool>());
    case T::number_unsigned: return Node::unsigned_integer(v.get<std::uint64_t>());
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      return i >= 0 ? Node::unsigned_integer(static_cast<std::uint64_t>(i)) : Node::signed_integer(i);
    }
    case T::number_float: return Node::floating(v.get<double>());
    case T::string: return Node::string(v.get<std::string>());
    case T::array: {
      std::vector<Node> e;
      for (const auto& x : v) e.push_back(from_value(x));
      return Node::array(std::move(e));
    }
    case T::object: {
      std::vector<Member> m;
      for (auto it = v.begin(); it != v.end(); ++it) m.push_back({it.key(), from_value(it.value())});
      return Node::object(std::move(m));
    }
    // Null, and every type not listed above, becomes a null node.
    default: return Node::null();
  }
}

// Writes zero and magnitudes in [1e-5, 1e16) in fixed form with at least one digit after the
// point, and all others in scientific form with a signed exponent. NaN and infinities are written
// as null.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) { out += "null"; return; }
  char buf[64];
  // Gives the shortest round-trip digits in scientific form, e.g. 123.45 gives "1.2345e+02". The
  // sign is cut off here and written back later, so the digit string holds digits only.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  // Removes the decimal point at index 1, so 123.45 leaves digits "12345" with exp 2.
  if (digits.size() > 1) digits.erase(1, 1);
  if (neg) out += '-';
  double mag = std::fabs(value);
  // -0.0 has magnitude 0, so it takes the fixed branch, and its sign written back above makes it
  // "-0.0".
  if (mag == 0 || (mag >= 1e-5 && mag < 1e16)) {
    if (exp >= 0) {
      // The integer part is the first exp+1 digits, padded with zeros when the digits run out.
      // 123.45 gives "123" and "45", and 5.0 ("5e+00") gives "5" and "0", so a whole number keeps
      // ".0".
      std::string ip = digits.size() > std::size_t(exp) + 1 ? digits.substr(0, exp + 1) : digits + std::string(exp + 1 - digits.size(), '0');
      std::string fp = digits.size() > std::size_t(exp) + 1 ? digits.substr(exp + 1) : "0";
      out += ip + "." + fp;
    } else {
      // 0.5 ("5e-01") gives "0.5", and 1e-5 gives "0.00001".
      out += "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    // 1e16 gives "1e+16", and 1.5e-7 ("1.5e-07") gives "1.5e-7", with leading zeros of the
    // exponent dropped.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  }
}

std::string format_double(double value) {
  std::string s;
  append_double(s, value);
  return s;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", c); out += b; }
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes compact text with no spaces. Floats and strings go through the functions above and
// containers recurse, while null, booleans and integers use nlohmann's dump.
void write(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_float: append_double(out, v.get<double>()); return;
    case T::string: append_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) { if (!first) out += ','; first = false; write(out, x); }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      return;
    }
    default: out += v.dump(); return;
  }
}

// Goes through to_value, so repeated keys collapse to their last value and members are written
// sorted by key, not in the tree's order.
void write(std::string& out, const Node& node) { write(out, to_value(node)); }

}  // namespace support::json
