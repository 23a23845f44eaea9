/*
 * Splits TOML text into statements with byte spans. lex walks one Cursor over the text, calling
 * statement() once per line-level statement, and each statement reads its header or key with
 * key_path and only delimits its value with value(). Values recurse: an array calls value() for
 * each element, and an inline table goes through lex_inline_table, which starts a fresh Cursor at
 * the '{' and returns its entries with spans. Keys are decoded (quotes stripped, escapes
 * resolved), values are skipped undecoded, and every reader advances the shared pos or fails with
 * a line-numbered Error.
 */
#include "support/toml/statements.hpp"

#include <cstdint>

namespace support::toml {

namespace {

// The bytes a bare key may hold; peek() returns '\0' past the end, which is not one, so the scan
// in key_part stops there.
bool is_bare_key_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Encodes a code point as UTF-8 in one to four bytes; escape() has already rejected surrogates and
// values above 0x10FFFF. For U+00E9 this gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
// 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the text one statement at a time; every method leaves `pos` after
// what it read, or reports where it could not go on.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::size_t pos = 0;

  bool at_end() const { return pos >= text_.size(); }
  // Returns '\0' past the end, so the loops that test peek() stop at the end of the text without
  // their own bounds check.
  char peek(std::size_t ahead = 0) const {
    return pos + ahead < text_.size() ? text_[pos + ahead] : '\0';
  }
  // A lone '\r' is not a line ending, so it is read as content and finish_line does not consume
  // it.
  bool at_line_end() const {
    return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
  }
  bool starts_with(std::string_view s) const { return text_.substr(pos).starts_with(s); }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos;
  }
  // Blanks, line endings and comments, as between an array's elements.
  void skip_blanks_and_lines() {
    for (;;) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      } else if (peek() == '\n') {
        ++pos;
      } else if (peek() == '\r' && peek(1) == '\n') {
        pos += 2;
      } else {
        return;
      }
    }
  }
  // Stops before the line ending, leaving it to finish_line or skip_blanks_and_lines.
  void skip_comment() {
    while (!at_line_end()) ++pos;
  }

  // After a statement: blanks, an optional comment, the line ending.
  Result<void> finish_line() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (!at_line_end()) return fail("expected the end of the line");
    // at_line_end has just made sure a '\r' here is followed by '\n'; at the end of the text
    // neither is consumed, so the last statement may lack a line ending.
    if (peek() == '\r') ++pos;
    if (peek() == '\n') ++pos;
    return success();
  }

  // A dotted key up to (not including) `stop`.
  Result<KeyPath> key_path() {
    // Each part may have blanks around it, as in `a . "b"`; it returns at the first byte after a
    // part that is not '.', leaving the caller to check for '=' or ']'.
    KeyPath path;
    for (;;) {
      skip_blanks();
      TRY(auto part, key_part());
      path.push_back(std::move(part));
      skip_blanks();
      if (peek() != '.') return path;
      ++pos;
    }
  }

  // A value's extent; `nested`: inside an array or inline table, where ',',
  // ']' and '}' end a plain value too.
  Result<void> value(bool nested) {
    if (starts_with("\"\"\"")) return multi_line_string('"');
    if (starts_with("'''")) return multi_line_string('\'');
    if (peek() == '"' || peek() == '\'') {
      std::string ignored;
      return quoted(ignored);
    }
    if (peek() == '[') return array();
    // The entries are discarded here; only the position just past the matching '}' matters.
    if (peek() == '{') {
      std::size_t close = 0;
      TRY(lex_inline_table(text_, pos, close));
      pos = close + 1;
      return success();
    }
    // A plain value such as a date with a time may contain blanks, so the scan runs on and `last`
    // trims trailing blanks: for `x = 1  # c` it stops at '#' and pos goes back to just after '1',
    // so value_end excludes the spaces.
    const std::size_t start = pos;
    std::size_t last = pos;  // past the last byte that is not a blank
    while (!at_line_end() && peek() != '#' && !(nested && (peek() == ',' || peek() == ']' ||
                                                           peek() == '}'))) {
      if (peek() != ' ' && peek() != '\t') last = pos + 1;
      ++pos;
    }
    if (last == start) return fail("expected a value");
    pos = last;
    return success();
  }

  // Expects pos at '{'. Newlines and comments may come between entries; each entry's span covers
  // `key = value` without blanks or the comma, and `close` gets the position of '}' while pos is
  // left on it.
  Result<std::vector<InlineEntry>> inline_table(std::size_t& close) {
    std::vector<InlineEntry> entries;
    ++pos;  // '{'
    skip_blanks_and_lines();
    if (peek() == '}') {
      close = pos;
      return entries;
    }
    for (;;) {
      skip_blanks_and_lines();
      InlineEntry entry;
      entry.begin = pos;
      TRY(entry.path, key_path());
      if (peek() != '=') return fail("expected '=' after a key");
      ++pos;
      skip_blanks();
      entry.value_begin = pos;
      TRY(value(/*nested=*/true));
      entry.value_end = entry.end = pos;
      entries.push_back(std::move(entry));
      skip_blanks_and_lines();
      if (peek() == ',') {
        ++pos;
        continue;
      }
      if (peek() == '}') {
        close = pos;
        return entries;
      }
      return fail("expected ',' or '}' in an inline table");
    }
  }

  // Counts the '\n' bytes before pos, so the first line is 1.
  Error error(std::string what) const {
    std::size_t line = 1;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    return Error("line " + std::to_string(line) + ": " + what);
  }
  outcome::failure_type<Error> fail(std::string what) const { return failure(error(what)); }

 private:
  // A quoted part is decoded, so `"a"`, `'a'` and `a` give the same string; a bare part is taken
  // as written.
  Result<std::string> key_part() {
    if (peek() == '"' || peek() == '\'') {
      std::string decoded;
      TRY(quoted(decoded));
      return decoded;
    }
    const std::size_t start = pos;
    while (is_bare_key_byte(peek())) ++pos;
    if (pos == start) return fail("expected a key");
    return std::string(text_.substr(start, pos - start));
  }

  // A one-line string: basic (escapes decoded into `out`) or literal.
  Result<void> quoted(std::string& out) {
    // Literal strings have no escapes; a raw newline before the closing quote is an error in both
    // kinds.
    const char quote = peek();
    ++pos;
    for (;;) {
      if (at_end() || peek() == '\n') return fail("unterminated string");
      char c = peek();
      ++pos;
      if (c == quote) return success();
      if (c == '\\' && quote == '"') {
        TRY(escape(out));
      } else {
        out += c;
      }
    }
  }

  Result<void> escape(std::string& out) {
    const char c = peek();
    ++pos;
    switch (c) {
      case 'b': out += '\b'; return success();
      case 't': out += '\t'; return success();
      case 'n': out += '\n'; return success();
      case 'f': out += '\f'; return success();
      case 'r': out += '\r'; return success();
      case 'e': out += '\x1b'; return success();
      case '"': out += '"'; return success();
      case '\\': out += '\\'; return success();
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const char h = peek();
          int v = h >= '0' && h <= '9' ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (v < 0) return fail("bad unicode escape");
          code = code * 16 + static_cast<std::uint32_t>(v);
          ++pos;
        }
        // Surrogate halves and values past U+10FFFF are not scalar values, so they cannot be
        // encoded.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          return fail("bad unicode escape");
        }
        append_utf8(out, code);
        return success();
      }
      default:
        return fail("bad escape");
    }
  }

  // Only delimits the string. In a basic string a backslash skips the byte after it, so an escaped
  // quote never starts the closing three; literal strings have no escapes.
  Result<void> multi_line_string(char quote) {
    pos += 3;
    for (;;) {
      if (at_end()) return fail("unterminated multi-line string");
      if (quote == '"' && peek() == '\\') {
        pos += 2;
        continue;
      }
      // For content ending in quotes, as in `"""a"""""`, the first three quotes of the run close
      // the string and the loop below takes the two after them.
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        pos += 3;
        // Up to two quotes right before the closing three are content.
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos;
        return success();
      }
      ++pos;
    }
  }

  // Elements may be separated by newlines and comments, and a comma right before ']' is accepted
  // because ']' is checked before each element.
  Result<void> array() {
    ++pos;  // '['
    for (;;) {
      skip_blanks_and_lines();
      if (peek() == ']') {
        ++pos;
        return success();
      }
      if (at_end()) return fail("unterminated array");
      TRY(value(/*nested=*/true));
      skip_blanks_and_lines();
      if (peek() == ',') {
        ++pos;
      } else if (peek() != ']') {
        return fail("expected ',' or ']' in an array");
      }
    }
  }

  std::string_view text_;
};

// Reads one statement from pos; begin is taken before skip_blanks, so it includes indentation. A
// blank or comment line keeps the default kind, trivia.
Result<Statement> statement(Cursor& in) {
  Statement s;
  s.begin = in.pos;
  in.skip_blanks();
  if (in.at_line_end() || in.peek() == '#') {
    TRY(in.finish_line());
  } else if (in.peek() == '[') {
    // `[[` marks an array of tables; key_path skips blanks, so `[ a ]` is read as well.
    const bool array = in.peek(1) == '[';
    s.kind = array ? Statement::Kind::array_table : Statement::Kind::table;
    in.pos += array ? 2 : 1;
    TRY(s.path, in.key_path());
    if (!in.starts_with(array ? "]]" : "]")) return in.fail("expected ']' after a table name");
    in.pos += array ? 2 : 1;
    TRY(in.finish_line());
  } else {
    s.kind = Statement::Kind::key_value;
    TRY(s.path, in.key_path());
    if (in.peek() != '=') return in.fail("expected '=' after a key");
    ++in.pos;
    in.skip_blanks();
    // value_begin follows the blanks after '='; value_end comes before any trailing blanks and
    // comment.
    s.value_begin = in.pos;
    TRY(in.value(/*nested=*/false));
    s.value_end = in.pos;
    TRY(in.finish_line());
  }
  s.end = in.pos;
  return s;
}

}  // namespace

Result<std::vector<Statement>> lex(std::string_view text) {
  std::vector<Statement> statements;
  Cursor in(text);
  // A byte-order mark belongs to the first line.
  if (in.starts_with("\xEF\xBB\xBF")) in.pos = 3;
  // Each statement ends past its line ending, so the loop takes the text line by line until
  // nothing is left.
  while (!in.at_end()) {
    TRY(auto s, statement(in));
    // Resetting the first begin to 0 puts a byte-order mark inside the first statement, so the
    // spans still cover the text from byte 0.
    if (statements.empty()) s.begin = 0;
    statements.push_back(std::move(s));
  }
  return statements;
}

// A separate Cursor over the whole text, so the entry positions and `close` are offsets in `text`,
// and error line numbers count from its start.
Result<std::vector<InlineEntry>> lex_inline_table(std::string_view text, std::size_t begin,
                                                  std::size_t& close) {
  Cursor in(text);
  in.pos = begin;
  if (in.peek() != '{') return in.fail("expected '{'");
  return in.inline_table(close);
}

}  // namespace support::toml
