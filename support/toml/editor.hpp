#pragma once
// Edits of a TOML document that keep everything they do not touch byte for
// byte: comments, blank lines, key order, quoting, inline against standard
// tables, CRLF line endings.
//
// An edit names an item by its full key path and gives its new value. Every
// place that defines the item or something inside it is found, whatever the
// form: a `[header]` or `[[header]]` with its body and sub-tables, a key
// statement (`a.b = ...`, dotted or not, at the top or in a table), or an
// entry of an inline table at any depth. The first place, in document order,
// gets the new value in the same form (a standard table is written as one, a
// key or inline entry as `key = {inline}`); the others are removed, an inline
// table's commas kept right. An item defined nowhere is added after the
// entries its parent table already has, in the parent's own form; a parent
// defined nowhere is made the same way, and a missing top-level table is
// left implicit: only the new item's own `[header]` appears.
//
// What an edit cannot write (a scalar in place of a table given by a
// header) is an error. Whether the result means what the caller intended is
// the caller's to check, by reading it back.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/toml/statements.hpp"

namespace support::toml {

// A new value: its inline TOML text and, for a table, its entries (key, inline
// value text) to write as a standard table where one is written.
struct NewValue {
  std::string inline_text;
  std::optional<std::vector<std::pair<std::string, std::string>>> table;

  // A table of `entries`, as `{ k = v, ... }` inline and as a standard table.
  static NewValue of_table(std::vector<std::pair<std::string, std::string>> entries);
  static NewValue of_scalar(std::string text) { return {std::move(text), std::nullopt}; }
};

// `text` with the item at `path` set to `value`, as above.
Result<std::string> set_item(std::string_view text, const KeyPath& path, const NewValue& value);

// `text` without the item at `path` or anything inside it; the same bytes
// when nothing defines it.
Result<std::string> remove_item(std::string_view text, const KeyPath& path);

}  // namespace support::toml
