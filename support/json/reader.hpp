#pragma once
// The strict JSON reader: UTF-8 text in, an order-keeping `Node` tree out.
//
// It takes exactly the JSON grammar: no comments, no trailing commas, no
// leading zeros or `+` in numbers, no raw control characters in strings, no
// invalid UTF-8 and no unpaired surrogate escapes. Arrays and objects nest at
// most `kMaxDepth` levels; the bracket or brace that would open one more
// fails with "recursion limit exceeded". Every syntax error carries the line
// and the column at which the reader stood: the column counts the bytes of
// that line up to and including the offending byte, or up to the end of the
// text when the text ended too early (an empty text fails at column 0).
//
// `Reader` is a cursor that callers can drive step by step, so that a record
// decoder can walk an object member by member, read some member values as
// whole trees, stop at an error of its own (`error_here`) and finally check
// that only whitespace follows (`finish`). The nesting depth is shared between
// the stepwise calls and `value()`. After a failure the reader is spent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/decode_error.hpp"
#include "support/json/value.hpp"

namespace support::json {

class Reader {
 public:
  // Levels of arrays and objects that may be open at once.
  static constexpr int kMaxDepth = 127;

  // Reads `text`, which must outlive the reader.
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Where the reader stands: the line, and the bytes of that line consumed so far.
  Position position() const;

  // Skips whitespace and returns the next byte, or nullopt at the end of the text.
  std::optional<char> peek_value_start();

  // Reads one whole value (leading whitespace skipped) as a tree.
  DecodeResult<Node> value();

  // Opens the object that starts at the next non-whitespace byte, which the
  // caller has seen to be '{'.
  DecodeResult<void> begin_object();
  // The next key of the innermost open object, escapes resolved, with its ':'
  // consumed, so the member's value comes next; nullopt once the closing '}'
  // has been consumed, which closes the object.
  DecodeResult<std::optional<std::string>> next_key();

  // Opens the array that starts at the next non-whitespace byte, which the
  // caller has seen to be '['.
  DecodeResult<void> begin_array();
  // True when another element follows (read it next); false once the closing
  // ']' has been consumed, which closes the array.
  DecodeResult<bool> next_element();

  // Succeeds when only whitespace is left; else "trailing characters".
  DecodeResult<void> finish();

  // An error with `message` at the reader's position.
  DecodeError error_here(std::string message) const;

  // --- Primitives for a decoder that fills its values straight from the
  // text, without a tree. They return false on a syntax error, which the
  // reader keeps (`take_error`); past the string readers' own check they
  // take on trust what the caller peeked.

  // Where the reader stands, to come back to and read the same text again.
  struct Mark {
    const char* cursor;
    const char* line_start;
    std::uint32_t line;
    int depth;
  };
  Mark mark() const { return {cursor_, line_start_, line_, depth_}; }
  void rewind(const Mark& mark);

  // The next byte past whitespace, or '\0' at the end of the text.
  char peek() {
    skip_whitespace();
    return cursor_ == end_ ? '\0' : *cursor_;
  }
  enum class Step { item, close, fail };
  // Opens the object or array whose bracket `peek` returned.
  bool open_container() { return open_level(); }
  // Past the next member's key of the innermost open object (`first` for
  // its first): `item` with `key` set and the ':' consumed, or `close`. The
  // key views the text, or the reader's own buffer when it holds escapes,
  // until the next key or string view is read.
  Step member_step(bool first, std::string_view& key);
  // To the next element of the innermost open array: `item` or `close`.
  Step element_step(bool first) { return array_step(first); }
  // Where the next byte past whitespace starts, as a node read there would
  // say; at the end of the text, the end (the last byte read).
  Position next_position() {
    skip_whitespace();
    return cursor_ == end_ ? position_at(end_) : start_of(cursor_);
  }
  // Reads the string at the cursor into `out`, which it replaces; anything
  // but a quote there fails with "expected `\"`".
  bool read_string(std::string& out) {
    if (!at_quote()) return false;
    out.clear();
    return parse_string(out);
  }
  // The same, as a view with the lifetime of a key's.
  bool read_string_view(std::string_view& out) { return at_quote() && string_view_at_quote(out); }
  // Reads one whole value as a tree into `out`, a null node.
  bool read_value(Node& out) { return parse_value(out); }
  DecodeError take_error();

 private:
  bool parse_value(Node& out);
  bool parse_object(Node& out);
  bool parse_array(Node& out);
  bool parse_string(std::string& out);
  // Whether a string starts at the cursor; else the error.
  bool at_quote() { return (cursor_ != end_ && *cursor_ == '"') || not_at_quote(); }
  bool not_at_quote();  // records why not; always false
  // `read_string_view` for a string whose quote is known to be at the cursor.
  bool string_view_at_quote(std::string_view& out);
  // The quote or backslash that ends the run of plain text (valid UTF-8, no
  // control character) at `p`; nullptr, with the error recorded, when the
  // text ends first or holds a byte no string may.
  const char* plain_run_end(const char* p);
  // Reads the `\\u` escape at the cursor, with its trailing surrogate if it
  // needs one, and moves the cursor past it.
  bool parse_unicode_escape(std::uint32_t& code_point);
  bool parse_number(Node& out);
  bool parse_literal(Node& out);
  // Consumes the '[' or '{' at the cursor as one more level of nesting.
  bool open_level();
  // Past the separator before the next member or element: `item` with the
  // cursor on it, or `close` with the closing bracket consumed.
  Step object_step(bool first);
  Step array_step(bool first);
  // Reads a member's key and the ':' after it.
  bool read_key(std::string& key);
  // Consumes the ':' after a key, whitespace around it.
  bool key_separator() {
    // Compact text, the common case, has the ':' right after the key.
    if (cursor_ < end_ && *cursor_ == ':') {
      ++cursor_;
      return true;
    }
    return spaced_key_separator();
  }
  bool spaced_key_separator();

  void skip_whitespace() {
    // Compact text, the common case, has none at all.
    if (cursor_ < end_ && static_cast<unsigned char>(*cursor_) > ' ') return;
    skip_whitespace_run();
  }
  void skip_whitespace_run();
  Position position_at(const char* p) const;
  Position start_of(const char* p) const { return position_at(p + 1); }
  // Records the error; the position's column counts the bytes before `at`.
  // Always returns false, so a parse step can `return fail(...)`.
  bool fail(const char* message, const char* at);
  // The same for an error at the offending `byte`, which counts as read.
  bool fail_on(const char* message, const char* byte) { return fail(message, byte + 1); }
  Step refuse(const char* message, const char* at) {
    fail(message, at);
    return Step::fail;
  }

  const char* cursor_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  int depth_ = 0;
  // Whether the stepwise walk of the container open at each depth has not yet
  // passed its first element or member.
  std::array<bool, kMaxDepth + 1> fresh_{};
  DecodeError error_;
  std::string scratch_;  // an escaped key or string read as a view
};

// Reads `text` as exactly one JSON value with only whitespace around it.
DecodeResult<Node> read(std::string_view text);

}  // namespace support::json
