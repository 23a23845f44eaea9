/*
 * Builds TOML text for keys and strings. basic_string first replaces ill-formed UTF-8, then wraps
 * the text in double quotes and escapes it byte by byte. dotted_key joins segments with '.', and
 * bare_key decides whether each segment is written as it is or goes through basic_string.
 */
#include "support/toml/write.hpp"

#include "support/utf8.hpp"

namespace support::toml {
namespace {

// An empty segment is never bare, so it is written as "" instead. A segment such as "a.b" fails on
// the '.' and is quoted.
bool bare_key(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string basic_string(std::string_view text) {
  std::string valid;
  // `valid` owns the repaired copy that `text` then views, so it has to stay alive until the loop
  // below is done.
  if (!support::is_valid_utf8(text)) {
    valid = support::decode_utf8_lossy(text);
    text = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

template <class Segments>
std::string join_dotted(const Segments& segments) {
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '.';
    // The segments {"server", "my host"} come out as server."my host".
    out += bare_key(segment) ? std::string(segment) : basic_string(segment);
  }
  return out;
}

std::string dotted_key(std::initializer_list<std::string_view> segments) {
  return join_dotted(segments);
}

std::string dotted_key(const std::vector<std::string>& segments) { return join_dotted(segments); }

}  // namespace support::toml
