#include "support/json/error_text.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "support/json/number_text.hpp"

namespace support::json {
namespace {

// Decodes one UTF-8 sequence at `i`; returns U+FFFD for a malformed one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // The lead byte gives the length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A continuation byte or any other lead gives 0.
  int length = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  // Only one byte is skipped, so decoding resumes at the very next byte.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // `0x7F >> length` keeps the lead's payload bits. Example: "é" is C3 A9; 0xC3 & 0x1F = 3, and (3
  // << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    // On a byte that is not a continuation, only the lead is consumed, so the offending byte is
    // read again as the start of its own sequence.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// Characters shown as `\u{…}` in a quoted literal: separators, controls,
// format and private-use characters, surrogates, unassigned code points, and
// combining marks that would otherwise attach to the quote before them.
bool needs_unicode_escape(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  // Checked before the category because marks such as U+0301 fall in a category the switch would
  // let through unescaped.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      // Only the plain space is printed as is; other spaces, such as U+00A0, are escaped.
      return cp != U' ';
    default:
      return false;
  }
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Printable ASCII needs no lookup.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Kept so that a sequence needing no escape is copied as its original bytes.
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        // `i` has already been advanced past the sequence, so `continue` moves straight on to the
        // next one.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      out += "\\u{";
      bool leading = true;
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (cp >> shift) & 0xF;
        if (leading && digit == 0 && shift > 0) continue;
        leading = false;
        out += kHex[digit];
      }
      out += '}';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string describe_found(const Node& found) {
  switch (found.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(found.as_unsigned()) + "`";
    case Kind::signed_integer:
      return "integer `" + std::to_string(found.as_signed()) + "`";
    case Kind::floating:
      return "floating point `" + format_double(found.as_double()) + "`";
    case Kind::string: {
      std::string out = "string ";
      // Quoted, so controls and invisible characters inside the found string show as escapes.
      append_quoted(out, found.as_string());
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only for a kind outside the enumerators handled above.
  return "unknown";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return invalid_type(describe_found(found), expected);
}

std::string invalid_value(const Node& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(describe_found(found)).append(", expected ").append(expected);
  return out;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(count) + ", expected ";
  out.append(expected);
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out.append(key).append("`");
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key).append("`");
  return out;
}

namespace {

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or
// `none` when there is nothing to expect.
std::string expected_names(std::span<const std::string_view> expected, std::string_view none) {
  // `none` stands in for the whole "expected …" clause.
  if (expected.empty()) return std::string(none);
  std::string out = "expected ";
  if (expected.size() == 1) return out.append("`").append(expected[0]).append("`");
  if (expected.size() == 2) {
    return out.append("`").append(expected[0]).append("` or `").append(expected[1]).append("`");
  }
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(expected[i]).append("`");
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(tag).append("`, ");
  // Example: tag "x" with names a, b, c gives "unknown variant `x`, expected one of `a`, `b`,
  // `c`".
  return out + expected_names(expected, "there are no variants");
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `";
  out.append(key).append("`, ");
  return out + expected_names(expected, "there are no fields");
}

}  // namespace support::json
