/*
 * Parses JSON with a single forward cursor over the caller's text, raising the line count and
 * moving the line start at each newline so that any pointer turns into a line and a column. The
 * recursive parse_value path builds Node trees; the stepwise calls let a caller walk objects and
 * arrays itself, sharing depth_ with the tree path and keeping one fresh_ flag per open depth.
 * Each syntax error is recorded once through fail and handed out by take_error. Strings are
 * scanned in runs of plain text up to a quote or backslash, and copied whole when no escape
 * occurs.
 */
#include "support/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "support/json/text_scan.hpp"

namespace support::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that each one-letter escape `\letter` stands for, by letter; 0
// for every other letter.
constexpr auto kUnescape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// A zero answer, which every letter but the eight escapes above gets ('u' included), sends
// parse_string to parse_unicode_escape, which reports anything but 'u' as an invalid escape.
char unescape_simple(char letter) { return kUnescape[static_cast<unsigned char>(letter)]; }

// Writes `code_point` as UTF-8 at `to`; returns the number of bytes (1 to 4).
std::size_t encode_utf8(std::uint32_t code_point, char* to) {
  if (code_point < 0x80) {
    to[0] = static_cast<char>(code_point);
    return 1;
  }
  // Two bytes carry 11 bits: U+00E9 becomes 0xC3 0xA9, the top five bits after 0xC0 and the low
  // six after 0x80.
  if (code_point < 0x800) {
    to[0] = static_cast<char>(0xC0 | (code_point >> 6));
    to[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    to[0] = static_cast<char>(0xE0 | (code_point >> 12));
    to[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  to[0] = static_cast<char>(0xF0 | (code_point >> 18));
  to[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  to[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  to[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

// For a grammatical number in [`p`, `end`) that does not fit a double: true
// when it is too large, false when it is too close to zero. It compares the
// decimal exponent of the leading significant digit with zero.
bool beyond_largest(const char* p, const char* end) {
  // For "12.5e308" the leading digits "12" give exponent 1 and the written 308 brings it to 309,
  // too large; for "0.0001e-400" the three zeros after the point give -4, then -404, too near
  // zero.
  if (*p == '-') ++p;
  long long exponent = 0;
  if (*p != '0') {
    const char* digits = p;
    while (p < end && is_digit(*p)) ++p;
    exponent = (p - digits) - 1;
  } else {
    ++p;
    if (p < end && *p == '.') {
      ++p;
      const char* zeros = p;
      while (p < end && *p == '0') ++p;
      exponent = -((p - zeros) + 1);
    }
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  if (p < end) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long written = 0;
    // Saturate: only the sign of the sum matters.
    for (; p < end; ++p) written = written < 1'000'000'000 ? written * 10 + (*p - '0') : written;
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

}  // namespace

Reader::Reader(std::string_view text)
    : cursor_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

Reader::~Reader() = default;

Position Reader::position() const { return position_at(cursor_); }

Position Reader::position_at(const char* p) const {
  // The column is the byte distance from the line's start, so a pointer one past a byte counts
  // that byte, which start_of and fail_on rely on.
  return Position{line_, static_cast<std::uint32_t>(p - line_start_)};
}

DecodeError Reader::error_here(std::string message) const {
  return DecodeError{std::move(message), position()};
}

bool Reader::fail(const char* message, const char* at) {
  error_ = DecodeError{message, position_at(at)};
  return false;
}

DecodeError Reader::take_error() { return std::move(error_); }

void Reader::rewind(const Mark& mark) {
  cursor_ = mark.cursor;
  line_start_ = mark.line_start;
  line_ = mark.line;
  depth_ = mark.depth;
}

Reader::Step Reader::member_step(bool first, std::string_view& key) {
  const Step step = object_step(first);
  if (step != Step::item) return step;
  // object_step has already seen the quote at the cursor, so the key is read as a view without
  // at_quote's check.
  return string_view_at_quote(key) && key_separator() ? Step::item : Step::fail;
}

bool Reader::not_at_quote() {
  if (cursor_ == end_) return fail("EOF while parsing a value", end_);
  return fail_on("expected `\"`", cursor_);
}

bool Reader::string_view_at_quote(std::string_view& out) {
  const char* run = cursor_ + 1;
  const char* p = plain_run_end(run);
  if (p == nullptr) return false;
  // With no escape the view points straight into the text; otherwise the decoded text lives in
  // scratch_, which the next escaped key or string view overwrites.
  if (*p == '"') {
    out = std::string_view(run, static_cast<std::size_t>(p - run));
    cursor_ = p + 1;
    return true;
  }
  scratch_.clear();
  if (!parse_string(scratch_)) return false;
  out = scratch_;
  return true;
}

void Reader::skip_whitespace_run() {
  while (cursor_ < end_) {
    const char c = *cursor_;
    // Only the four JSON whitespace bytes are skipped; each newline restarts the column count by
    // moving line_start_ past it.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++cursor_;
    } else if (c == '\n') {
      ++cursor_;
      ++line_;
      line_start_ = cursor_;
    } else {
      break;
    }
  }
}

std::optional<char> Reader::peek_value_start() {
  skip_whitespace();
  if (cursor_ == end_) return std::nullopt;
  return *cursor_;
}

DecodeResult<Node> Reader::value() {
  Node node;
  if (!parse_value(node)) return outcome::failure(take_error());
  return node;
}

DecodeResult<void> Reader::begin_object() {
  skip_whitespace();
  if (cursor_ == end_) return outcome::failure(error_here("EOF while parsing a value"));
  if (*cursor_ != '{') return outcome::failure(DecodeError{"expected value", start_of(cursor_)});
  if (!open_level()) return outcome::failure(take_error());
  // open_level has already raised depth_, so this flag belongs to the new object; fresh_ has
  // kMaxDepth + 1 entries because depth_ runs from 0 to kMaxDepth.
  fresh_[depth_] = true;
  return outcome::success();
}

DecodeResult<std::optional<std::string>> Reader::next_key() {
  // Reading and clearing the flag together makes only the first call skip the comma check; when
  // object_step closes the object it lowers depth_, leaving the parent's flag as it was.
  const bool first = std::exchange(fresh_[depth_], false);
  const Step step = object_step(first);
  if (step == Step::fail) return outcome::failure(take_error());
  if (step == Step::close) return std::optional<std::string>();
  std::string key;
  if (!read_key(key)) return outcome::failure(take_error());
  return std::optional<std::string>(std::move(key));
}

DecodeResult<void> Reader::begin_array() {
  skip_whitespace();
  if (cursor_ == end_) return outcome::failure(error_here("EOF while parsing a value"));
  if (*cursor_ != '[') return outcome::failure(DecodeError{"expected value", start_of(cursor_)});
  if (!open_level()) return outcome::failure(take_error());
  fresh_[depth_] = true;
  return outcome::success();
}

DecodeResult<bool> Reader::next_element() {
  const bool first = std::exchange(fresh_[depth_], false);
  const Step step = array_step(first);
  if (step == Step::fail) return outcome::failure(take_error());
  return step == Step::item;
}

DecodeResult<void> Reader::finish() {
  skip_whitespace();
  if (cursor_ != end_) {
    fail_on("trailing characters", cursor_);
    return outcome::failure(take_error());
  }
  return outcome::success();
}

bool Reader::parse_value(Node& out) {
  skip_whitespace();
  if (cursor_ == end_) return fail("EOF while parsing a value", end_);
  switch (*cursor_) {
    case '{':
      return parse_object(out);
    case '[':
      return parse_array(out);
    case '"':
      return parse_string(out.become_string(start_of(cursor_)));
    case 't':
    case 'f':
    case 'n':
      return parse_literal(out);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return parse_number(out);
    default:
      return fail_on("expected value", cursor_);
  }
}

bool Reader::open_level() {
  // With kMaxDepth at 127, the 128th bracket open at once fails here, and the cursor stays on it.
  if (depth_ == kMaxDepth) return fail_on("recursion limit exceeded", cursor_);
  ++depth_;
  ++cursor_;
  return true;
}

// Containers are built in place: each member or element is read straight
// into the slot it keeps, so nothing is moved but by the vector's growth.
// The first growth makes room for a few, which covers most objects at once.
constexpr std::size_t kFirstCapacity = 4;

bool Reader::parse_object(Node& out) {
  if (!open_level()) return false;
  // open_level has moved past the brace, so cursor_ - 1 is the brace itself and the node's column
  // counts it.
  auto& members = out.become_object(start_of(cursor_ - 1));
  for (Step step = object_step(true); step != Step::close; step = object_step(false)) {
    if (step == Step::fail) return false;
    if (members.empty()) members.reserve(kFirstCapacity);
    Member& member = members.emplace_back();
    if (!read_key(member.key) || !parse_value(member.value)) return false;
  }
  return true;
}

Reader::Step Reader::object_step(bool first) {
  skip_whitespace();
  if (cursor_ == end_) return refuse("EOF while parsing an object", end_);
  // After the first member a comma or the closing brace must follow; a brace right after a comma
  // is a trailing comma.
  if (!first) {
    if (*cursor_ == ',') {
      ++cursor_;
      skip_whitespace();
      if (cursor_ == end_) return refuse("EOF while parsing an object", end_);
      if (*cursor_ == '}') return refuse("trailing comma", cursor_ + 1);
    } else if (*cursor_ != '}') {
      return refuse("expected `,` or `}`", cursor_ + 1);
    }
  }
  if (*cursor_ == '}') {
    ++cursor_;
    // Closing undoes open_level's increment, so depth_ counts the containers still open.
    --depth_;
    return Step::close;
  }
  if (*cursor_ != '"') return refuse("key must be a string", cursor_ + 1);
  return Step::item;
}

bool Reader::read_key(std::string& key) { return parse_string(key) && key_separator(); }

bool Reader::spaced_key_separator() {
  skip_whitespace();
  if (cursor_ == end_) return fail("EOF while parsing an object", end_);
  if (*cursor_ != ':') return fail_on("expected `:`", cursor_);
  ++cursor_;
  return true;
}

bool Reader::parse_array(Node& out) {
  if (!open_level()) return false;
  auto& elements = out.become_array(start_of(cursor_ - 1));
  for (Step step = array_step(true); step != Step::close; step = array_step(false)) {
    if (step == Step::fail) return false;
    if (elements.empty()) elements.reserve(kFirstCapacity);
    if (!parse_value(elements.emplace_back())) return false;
  }
  return true;
}

Reader::Step Reader::array_step(bool first) {
  skip_whitespace();
  if (cursor_ == end_) return refuse("EOF while parsing a list", end_);
  if (!first) {
    if (*cursor_ == ',') {
      ++cursor_;
      // After a comma any byte but ']' counts as an element start; parse_value or the caller's own
      // read rejects what is not a value.
      skip_whitespace();
      // At the end of the text the element's own read reports the EOF.
      if (cursor_ != end_ && *cursor_ == ']') return refuse("trailing comma", cursor_ + 1);
      return Step::item;
    }
    if (*cursor_ != ']') return refuse("expected `,` or `]`", cursor_ + 1);
  }
  if (*cursor_ == ']') {
    ++cursor_;
    --depth_;
    return Step::close;
  }
  return Step::item;
}

bool Reader::parse_string(std::string& out) {
  // The cursor arrives on the opening quote; `out` is appended to, not replaced, which is why
  // read_string clears it first.
  const char* run = ++cursor_;  // past the opening quote
  const char* p = plain_run_end(run);
  if (p == nullptr) return false;
  // Most strings hold no escape: they are copied in one go at their end.
  if (*p == '"') {
    // Built whole and moved in: quicker than appending, which must allow
    // for the text overlapping the string's own buffer.
    if (out.empty()) {
      out = std::string(run, p);
    } else {
      out.append(run, p);
    }
    cursor_ = p + 1;
    return true;
  }

  // With escapes, the text is written through a cursor into the string's
  // own buffer, which grows by doubling; it is cut to size at the end.
  std::size_t used = out.size();
  auto room_for = [&](std::size_t more) {
    // Growth doubles the size or gives the request plus 32: an empty `out` asked for 19 bytes
    // becomes 51 long.
    if (out.size() - used < more) out.resize(std::max(out.size() * 2, used + more + 32));
    return out.data() + used;
  };
  for (;;) {
    // Here `p` is on a backslash or the closing quote, with plain text from `run`.
    const auto plain = static_cast<std::size_t>(p - run);
    if (*p == '"') {
      std::memcpy(room_for(plain), run, plain);
      out.resize(used + plain);
      cursor_ = p + 1;
      return true;
    }
    // A backslash as the last byte gives 0, and parse_unicode_escape then reports the end of the
    // text.
    const char simple = p + 1 < end_ ? unescape_simple(p[1]) : 0;
    // Runs between escapes are mostly short: copy 16 bytes at once where
    // the text and the room allow, as a fixed-size copy needs no call.
    char* to = room_for(plain + 16);
    // The 16-byte copy needs room for plain + 16 bytes in `out`, asked for above, and 16 readable
    // bytes at `run`; bytes copied past `plain` are overwritten by the escape or cut off by the
    // final resize.
    if (plain <= 16 && end_ - run >= 16) {
      std::memcpy(to, run, 16);
    } else {
      std::memcpy(to, run, plain);
    }
    to += plain;
    if (simple != 0) {
      *to = simple;
      used += plain + 1;
      p += 2;
    } else {
      std::uint32_t code_point = 0;
      // parse_unicode_escape reads from cursor_, so the cursor is put on the backslash and its
      // result read back as the new `p`.
      cursor_ = p;
      if (!parse_unicode_escape(code_point)) return false;
      used += plain + encode_utf8(code_point, to);
      p = cursor_;
    }
    run = p;
    p = plain_run_end(p);
    if (p == nullptr) return false;
  }
}

const char* Reader::plain_run_end(const char* p) {
  for (;; ++p) {
    // Each stop is a quote or backslash, which ends the run, another byte below 0x80, refused as a
    // control character, or a byte from 0x80 up, which must begin a valid UTF-8 sequence.
    p = detail::find_string_special(p, end_);
    if (p == end_) {
      fail("EOF while parsing a string", end_);
      return nullptr;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') return p;
    if (c < 0x80) {
      fail_on("control character (\\u0000-\\u001F) found while parsing a string", p);
      return nullptr;
    }
    const std::size_t length = detail::utf8_sequence_length(p, end_);
    if (length == 0) {
      fail_on("invalid unicode code point", p);
      return nullptr;
    }
    p += length - 1;
  }
}

bool Reader::parse_unicode_escape(std::uint32_t& code_point) {
  const char* p = cursor_ + 1;  // past the backslash
  if (p == end_) return fail("EOF while parsing a string", end_);
  // Simple escapes were handled by the caller, so any letter but 'u' here is an invalid escape.
  if (*p != 'u') return fail_on("invalid escape", p);

  // Reads the four hex digits at `p` into `unit`.
  auto hex4 = [&](const char* digits, std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (digits + i == end_) return fail("EOF while parsing a string", end_);
      const int v = hex_value(digits[i]);
      if (v < 0) return fail_on("invalid escape", digits + i);
      unit = unit << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
  };
  if (!hex4(p + 1, code_point)) return false;
  p += 5;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return fail("invalid unicode code point", p);
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    if (p == end_) return fail("EOF while parsing a string", end_);
    if (*p != '\\') return fail_on("unexpected end of hex escape", p);
    if (p + 1 == end_) return fail("EOF while parsing a string", end_);
    if (p[1] != 'u') return fail_on("unexpected end of hex escape", p + 1);
    std::uint32_t trailing = 0;
    if (!hex4(p + 2, trailing)) return false;
    p += 6;
    if (trailing < 0xDC00 || trailing > 0xDFFF) {
      return fail("lone leading surrogate in hex escape", p);
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
  }
  cursor_ = p;
  return true;
}

bool Reader::parse_number(Node& out) {
  const char* start = cursor_;
  const Position at = start_of(start);
  const char* p = start;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_) return fail("EOF while parsing a value", end_);

  // Integers are accumulated while the grammar is checked, so most need no second pass through
  // from_chars.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    // A leading zero may not be followed by another digit, so "01" fails at the '1'.
    if (p < end_ && is_digit(*p)) return fail_on("invalid number", p);
  } else if (is_digit(*p)) {
    // Nineteen digits always fit 64 bits; only the ones after them are checked.
    const char* safe_end = end_ - p > 19 ? p + 19 : end_;
    do {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    } while (p < safe_end && is_digit(*p));
    for (; p < end_ && is_digit(*p); ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
      overflow |= __builtin_add_overflow(magnitude, digit, &magnitude);
    }
  } else {
    return fail_on("invalid number", p);
  }

  bool integral = true;
  if (p < end_ && *p == '.') {
    integral = false;
    ++p;
    if (p == end_) return fail("EOF while parsing a value", end_);
    if (!is_digit(*p)) return fail_on("invalid number", p);
    while (p < end_ && is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail("EOF while parsing a value", end_);
    if (!is_digit(*p)) return fail_on("invalid number", p);
    while (p < end_ && is_digit(*p)) ++p;
  }
  cursor_ = p;

  out.position_ = at;
  // Only a token with no fraction, no exponent and no overflow becomes an integer, so "1.0" and
  // "1e2" are doubles.
  if (integral && !overflow) {
    if (!negative) {
      out.kind_ = Kind::unsigned_integer;
      out.scalar_.u = magnitude;
      return true;
    }
    // -0 is not an integer of either class: it stays a double.
    if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
      out.kind_ = Kind::signed_integer;
      out.scalar_.i = static_cast<std::int64_t>(~magnitude + 1);
      return true;
    }
  }
  double value = 0;
  // from_chars parses the same bytes, sign included; when it reports out of range, beyond_largest
  // tells a magnitude too large, which fails, from one too near zero, which becomes a zero of the
  // number's sign.
  const auto result = std::from_chars(start, p, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (beyond_largest(start, p)) return fail("number out of range", p);
    value = negative ? -0.0 : 0.0;
  }
  out.kind_ = Kind::floating;
  out.scalar_.d = value;
  return true;
}

bool Reader::parse_literal(Node& out) {
  const Position at = start_of(cursor_);
  std::string_view word;
  switch (*cursor_) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
      break;
  }
  // The word is compared byte by byte, so "nul1" fails on the '1' and "tru" at the end of the text
  // reports EOF; a byte after a whole word is left to the caller's next step.
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (cursor_ + i == end_) return fail("EOF while parsing a value", end_);
    if (cursor_[i] != word[i]) return fail_on("expected ident", cursor_ + i);
  }
  cursor_ += word.size();
  out.position_ = at;
  // null sets only the position, relying on `out` arriving as a null node.
  if (word[0] != 'n') {
    out.kind_ = Kind::boolean;
    out.scalar_.b = word[0] == 't';
  }
  return true;
}

DecodeResult<Node> read(std::string_view text) {
  Reader reader(text);
  auto node = reader.value();
  if (!node) return node;
  auto end = reader.finish();
  if (!end) return outcome::failure(std::move(end).assume_error());
  return node;
}

}  // namespace support::json
