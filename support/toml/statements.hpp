#pragma once
// A TOML document as the statements it is written in, each with its span of
// the text, so that an edit can splice a few of them and leave every other
// byte as it was (comments, blank lines, key order, quoting, line endings).
//
// The lexer knows statements, not values: a key's value is only delimited
// (strings of the four kinds, and brackets, may run over several lines; a
// comment inside an array is skipped). Keys and headers are decoded, so that
// `"a"`, `'a'` and `a` are the same key. Inline tables can be opened to
// their entries, recursively, for edits inside them. Whether the document is
// valid TOML is toml++'s to say; text the lexer cannot follow is an error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support::toml {

using KeyPath = std::vector<std::string>;

struct Statement {
  enum class Kind {
    trivia,       // a blank line or a comment
    table,        // [a.b]
    array_table,  // [[a.b]]
    key_value,    // a.b = value
  };
  Kind kind = Kind::trivia;
  std::size_t begin = 0;  // first byte of its line, indentation included
  std::size_t end = 0;    // past its line ending (or the end of the text)
  KeyPath path;           // the header's table, or the key as written
  std::size_t value_begin = 0;  // a key's value, without what follows it
  std::size_t value_end = 0;
};

// One entry of an inline table: `path = value` between its separators.
struct InlineEntry {
  KeyPath path;
  std::size_t begin = 0;  // the key's first byte
  std::size_t end = 0;    // past the value
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// Every statement of `text`, covering it end to end in order. Fails with
// "line {n}: {what}" where the text cannot be followed.
Result<std::vector<Statement>> lex(std::string_view text);

// The entries of the inline table at `text[begin]` ('{'), in order, and in
// `close` the position of its '}'.
Result<std::vector<InlineEntry>> lex_inline_table(std::string_view text, std::size_t begin,
                                                  std::size_t& close);

}  // namespace support::toml
