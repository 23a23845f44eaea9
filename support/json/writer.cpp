/*
 * Implements the writer. `append_string` finds runs of plain bytes with `find_string_special` and
 * copies each run in one append. It handles only the byte that stopped the scan: a valid UTF-8
 * sequence is kept inside the run, an invalid byte becomes U+FFFD, and an ASCII special goes to
 * `append_escape`. Integers are formatted with `std::to_chars` and doubles with `append_double`.
 * Two tree walkers share these helpers: `write` follows the `nlohmann::json` map order, while
 * `write_node` follows arrival order or the canonical order. The pretty writer recurses with a
 * depth and uses the compact writer for scalars and empty containers.
 */
#include "support/json/writer.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "support/json/canonical_order.hpp"
#include "support/json/number_text.hpp"
#include "support/json/text_scan.hpp"

namespace support::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Only ASCII bytes reach this function: a quote, a backslash or a control byte below 0x20.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

void write_binary(std::string& out, const nlohmann::json::binary_t& bytes) {
  // Never produced by reading text; written as the array of its byte values
  // so that writing stays total.
  out.push_back('[');
  bool first = true;
  for (const std::uint8_t byte : bytes) {
    if (!first) out.push_back(',');
    first = false;
    // Each byte goes through the integer writer, so 255 is written as "255".
    append_unsigned(out, byte);
  }
  out.push_back(']');
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // The reserve covers the text and its two quotes; escapes can still grow the string past it.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // `run` marks the first byte not yet copied, and `p` is where scanning resumes.
  const char* run = text.data();
  const char* p = run;
  const char* end = text.data() + text.size();
  for (;;) {
    p = detail::find_string_special(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t length = detail::utf8_sequence_length(p, end);
      // A valid sequence stays in the current run and is later copied raw together with its
      // neighbours.
      if (length != 0) {
        p += length;
        continue;
      }
      // The pending run is flushed first so the replacement lands in order; `p` then moves by only
      // one byte, so each byte of a bad sequence gets its own U+FFFD.
      out.append(run, static_cast<std::size_t>(p - run));
      out += kReplacement;
    } else {
      out.append(run, static_cast<std::size_t>(p - run));
      append_escape(out, c);
    }
    // The new run starts after the byte just handled.
    run = ++p;
  }
  // The tail after the last special byte, or the whole text if there was none.
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  append_key(out, key);
  if (value) {
    append_string(out, *value);
  } else {
    out += "null";
  }
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // 24 bytes fit the 20 digits of the uint64 maximum, or the sign and 19 digits of the int64
  // minimum, so to_chars has room and its error code is not checked.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value is written as null, so every value type has some text.
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.get_ref<const nlohmann::json::boolean_t&>() ? "true" : "false";
      return;
    case Type::number_unsigned:
      append_unsigned(out, value.get_ref<const nlohmann::json::number_unsigned_t&>());
      return;
    case Type::number_integer:
      append_signed(out, value.get_ref<const nlohmann::json::number_integer_t&>());
      return;
    case Type::number_float:
      append_double(out, value.get_ref<const nlohmann::json::number_float_t&>());
      return;
    case Type::string:
      append_string(out, value.get_ref<const nlohmann::json::string_t&>());
      return;
    case Type::binary:
      write_binary(out, value.get_ref<const nlohmann::json::binary_t&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      // The members come in the object map's own order, not the order in which they were inserted.
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, key);
        write(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

namespace {

// `canonical` is passed down the recursion, so nested objects are ordered the same way as the
// outer one.
void write_node(std::string& out, const Node& value, bool canonical) {
  switch (value.kind()) {
    case Kind::null:
      out += "null";
      return;
    case Kind::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::unsigned_integer:
      append_unsigned(out, value.as_unsigned());
      return;
    case Kind::signed_integer:
      append_signed(out, value.as_signed());
      return;
    case Kind::floating:
      append_double(out, value.as_double());
      return;
    case Kind::string:
      append_string(out, value.as_string());
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Node& element : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        write_node(out, element, canonical);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      // Both ordering branches share `put` and its `first` flag, so the commas come out the same.
      const auto put = [&](const Member& member) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, member.key);
        write_node(out, member.value, canonical);
      };
      if (canonical) {
        // visit_canonical_members decides the order and which repeated keys to skip, matching what
        // write_canonical promises.
        visit_canonical_members(std::span<const Member>(value.members()), put);
      } else {
        for (const Member& member : value.members()) put(member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write(std::string& out, const Node& value) { write_node(out, value, /*canonical=*/false); }

void write_canonical(std::string& out, const Node& value) {
  write_node(out, value, /*canonical=*/true);
}

namespace {

// `depth` is the number of enclosing levels: {"a":[1]} becomes "{", then "  \"a\": [" indented by
// 2, then "1" indented by 4, then "]" indented by 2, and "}" with no indent.
void write_pretty(std::string& out, const nlohmann::json& value, std::size_t depth) {
  const bool container = value.is_array() || value.is_object();
  // Scalars and empty containers need no line breaks, so the compact writer gives "{}" and "[]".
  if (!container || value.empty()) {
    write(out, value);
    return;
  }
  auto indent = [&](std::size_t levels) {
    out.push_back('\n');
    out.append(2 * levels, ' ');
  };
  out.push_back(value.is_array() ? '[' : '{');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    indent(depth + 1);
    // it.key() exists only for objects, so arrays write only the value.
    if (value.is_object()) {
      append_string(out, it.key());
      out += ": ";
    }
    write_pretty(out, it.value(), depth + 1);
  }
  indent(depth);
  out.push_back(value.is_array() ? ']' : '}');
}

}  // namespace

std::string to_pretty_text(const nlohmann::json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

// Each to_text overload starts from an empty string and returns what write appended.
std::string to_text(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string to_text(const Node& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace support::json
