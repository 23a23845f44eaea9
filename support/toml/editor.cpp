/*
 * Edits TOML text by splicing byte ranges, so everything outside the edited ranges keeps its
 * comments, spacing, order and line endings. Document::read lexes the text into statements,
 * records each statement's enclosing header, and picks the newline style. places() then finds
 * every table header, key statement and inline-table entry that defines a key path or something
 * below it. set_item rewrites the first place found and removes the rest, or calls add to insert
 * next to what the parent already holds; remove_item removes every place. The splices are sorted
 * and applied in one pass, overlapping ones fail, and the result must parse with toml++ before it
 * is returned.
 */
#include "support/toml/editor.hpp"

#include <algorithm>
#include <toml++/toml.h>

#include "support/toml/write.hpp"

namespace support::toml {

namespace {

bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

KeyPath joined(const KeyPath& a, const KeyPath& b) {
  KeyPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An `n` larger than the path gives an empty path.
KeyPath without_prefix(const KeyPath& path, std::size_t n) {
  return KeyPath(path.begin() + static_cast<std::ptrdiff_t>(std::min(n, path.size())), path.end());
}

// Replaces text[begin, end) with `text`; when begin equals end, it inserts.
struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// `open` is the brace offset; `close` is filled in by lex_inline_table.
struct InlineTable {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<InlineEntry> entries;
};

// A place in the text that defines an item or something inside it.
struct Place {
  // A [table] or [[array]] header, a key = value statement, or an entry inside an inline table.
  enum class Kind { section, statement, entry };
  Kind kind = Kind::section;
  std::size_t begin = 0;
  std::size_t end = 0;  // a section's: past its last statement that is not trivia
  KeyPath base{};       // the table its key is written relative to
  KeyPath full{};       // what it defines
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::size_t table = 0;  // an entry's inline table
  std::size_t index = 0;  // and its position there
  std::string indent{};   // a statement's leading blanks
};

class Document {
 public:
  // section_ holds, for each statement, the index of the last header at or before it, or -1 before
  // the first header.
  static Result<Document> read(std::string_view text) {
    Document doc;
    doc.text_ = text;
    TRY(doc.statements_, lex(text));
    int section = -1;
    for (std::size_t i = 0; i < doc.statements_.size(); ++i) {
      if (doc.statements_[i].kind == Statement::Kind::table ||
          doc.statements_[i].kind == Statement::Kind::array_table) {
        section = static_cast<int>(i);
      }
      doc.section_.push_back(section);
    }
    const std::size_t lf = text.find('\n');
    // The newline style comes from the first line only: "\r\n" if that line ends so, otherwise
    // "\n", including for text with no newline.
    doc.nl_ = lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
    return doc;
  }

  const std::string& nl() const { return nl_; }
  std::string_view text() const { return text_; }
  const InlineTable& table(std::size_t i) const { return tables_[i]; }

  // Every place whose `full` path begins with `target`, in document order.
  Result<std::vector<Place>> places(const KeyPath& target) {
    std::vector<Place> found;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (s.kind == Statement::Kind::table || s.kind == Statement::Kind::array_table) {
        // A header is matched on its own path. Keys under a matched header are skipped below, so
        // its whole body is reported once, as the section.
        if (has_prefix(s.path, target)) {
          found.push_back({.kind = Place::Kind::section,
                           .begin = s.begin,
                           .end = content_end(i),
                           .full = s.path});
        }
        continue;
      }
      if (s.kind != Statement::Kind::key_value) continue;
      KeyPath base;
      if (section_[i] >= 0) {
        const Statement& header = statements_[section_[i]];
        // An array element's keys are not reached by a path from the top;
        // a section already found holds its keys.
        if (header.kind == Statement::Kind::array_table || has_prefix(header.path, target)) continue;
        base = header.path;
      }
      // A statement's key is relative to its header: under [a], "b.c = 1" defines a.b.c.
      KeyPath full = joined(base, s.path);
      // With target a.b, "a.b.c = 1" matches. "a = { b = 1 }" defines only a prefix of the target,
      // so its inline table is searched instead.
      if (has_prefix(full, target)) {
        std::size_t indent = s.begin;
        while (indent < s.end && (text_[indent] == ' ' || text_[indent] == '\t')) ++indent;
        found.push_back({.kind = Place::Kind::statement,
                         .begin = s.begin,
                         .end = s.end,
                         .base = base,
                         .full = std::move(full),
                         .value_begin = s.value_begin,
                         .value_end = s.value_end,
                         .indent = std::string(text_.substr(s.begin, indent - s.begin))});
      } else if (has_prefix(target, full) && text_[s.value_begin] == '{') {
        TRY(inline_places(s.value_begin, full, target, found));
      }
    }
    return found;
  }

  // The statement whose line ends the section of header statement `begin`.
  std::size_t content_end_at(std::size_t header_begin) const {
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      if (statements_[i].begin == header_begin) return content_end(i);
    }
    return header_begin;
  }

  // Past the blank lines that follow `pos` (a removed section's own).
  std::size_t after_blank_lines(std::size_t pos) const {
    // Consumes only whitespace-only trivia statements that start exactly at `pos`, one after
    // another. It stops at the first gap, comment or other statement.
    for (const Statement& s : statements_) {
      if (s.begin < pos) continue;
      if (s.begin != pos || s.kind != Statement::Kind::trivia || !is_blank(s)) break;
      pos = s.end;
    }
    return pos;
  }

  // Whether the text before `pos` ends a line (or is empty).
  bool line_ended_before(std::size_t pos) const { return pos == 0 || text_[pos - 1] == '\n'; }

 private:
  bool is_blank(const Statement& s) const {
    for (std::size_t i = s.begin; i < s.end; ++i) {
      if (text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\r' && text_[i] != '\n') return false;
    }
    return true;
  }

  // Returns the end of the last non-trivia statement before the next header, so trailing comments
  // and blank lines stay with what follows. A header with no body ends at its own end.
  std::size_t content_end(std::size_t header) const {
    std::size_t last = header;
    for (std::size_t j = header + 1; j < statements_.size(); ++j) {
      if (statements_[j].kind == Statement::Kind::table ||
          statements_[j].kind == Statement::Kind::array_table) {
        break;
      }
      if (statements_[j].kind != Statement::Kind::trivia) last = j;
    }
    return statements_[last].end;
  }

  Result<void> inline_places(std::size_t open, const KeyPath& base, const KeyPath& target,
                             std::vector<Place>& found) {
    // Each visited inline table is stored in tables_ and its entries refer to it by index. Removal
    // can then gather all entries of one table, and nested tables recurse with the widened base.
    InlineTable table;
    table.open = open;
    TRY(table.entries, lex_inline_table(text_, open, table.close));
    const std::size_t index = tables_.size();
    tables_.push_back(table);
    for (std::size_t k = 0; k < table.entries.size(); ++k) {
      const InlineEntry& e = table.entries[k];
      KeyPath full = joined(base, e.path);
      if (has_prefix(full, target)) {
        found.push_back({.kind = Place::Kind::entry,
                         .begin = e.begin,
                         .end = e.end,
                         .base = base,
                         .full = std::move(full),
                         .value_begin = e.value_begin,
                         .value_end = e.value_end,
                         .table = index,
                         .index = k});
      } else if (has_prefix(target, full) && text_[e.value_begin] == '{') {
        TRY(inline_places(e.value_begin, full, target, found));
      }
    }
    return success();
  }

  std::string_view text_;
  std::vector<Statement> statements_;
  std::vector<int> section_;  // each statement's header, -1 for the top
  std::vector<InlineTable> tables_;
  std::string nl_;
};

std::string key_value(const KeyPath& key, const std::string& value) {
  return dotted_key(key) + " = " + value;
}

// Builds a header line plus one key = value line per entry, in the given order.
std::string section_text(const KeyPath& path, const NewValue& value, const std::string& nl) {
  std::string out = "[" + dotted_key(path) + "]" + nl;
  for (const auto& [key, text] : *value.table) out += key_value({key}, text) + nl;
  return out;
}

// Splices that remove `places` of one kind or another; entries of one inline
// table are removed by runs, so that exactly the commas between them go.
void remove_places(const Document& doc, const std::vector<const Place*>& places,
                   std::vector<Splice>& splices) {
  // removed_entries runs parallel to touched_tables and holds one flag per entry of that inline
  // table.
  std::vector<std::vector<bool>> removed_entries;
  std::vector<std::size_t> touched_tables;
  for (const Place* p : places) {
    if (p->kind == Place::Kind::section) {
      splices.push_back({p->begin, doc.after_blank_lines(p->end), ""});
    } else if (p->kind == Place::Kind::statement) {
      splices.push_back({p->begin, p->end, ""});
    } else {
      auto at = std::find(touched_tables.begin(), touched_tables.end(), p->table);
      if (at == touched_tables.end()) {
        touched_tables.push_back(p->table);
        removed_entries.emplace_back(doc.table(p->table).entries.size(), false);
        at = touched_tables.end() - 1;
      }
      removed_entries[static_cast<std::size_t>(at - touched_tables.begin())][p->index] = true;
    }
  }
  for (std::size_t t = 0; t < touched_tables.size(); ++t) {
    const auto& entries = doc.table(touched_tables[t]).entries;
    const auto& gone = removed_entries[t];
    // For each run of removed entries i..j, the cut depends on what surrounds it. If an entry
    // follows, the cut runs from i's start to the next entry's start, taking the separator after
    // the run. If the run is last but not first, it runs from the previous entry's end to j's end,
    // taking the separator before. If the run covers the whole table, only the entries are cut and
    // the braces stay.
    for (std::size_t i = 0; i < entries.size();) {
      if (!gone[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j + 1 < entries.size() && gone[j + 1]) ++j;
      if (j + 1 < entries.size()) {
        splices.push_back({entries[i].begin, entries[j + 1].begin, ""});
      } else if (i > 0) {
        splices.push_back({entries[i - 1].end, entries[j].end, ""});
      } else {
        splices.push_back({entries[i].begin, entries[j].end, ""});
      }
      i = j + 1;
    }
  }
}

// The stable sort keeps inserts at the same offset in the order they were pushed. Equal begin and
// end offsets may touch; only a splice starting inside an earlier one fails.
Result<std::string> apply(std::string_view text, std::vector<Splice> splices) {
  std::stable_sort(splices.begin(), splices.end(),
                   [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Splice& s : splices) {
    if (s.begin < at) return failure("overlapping edits");
    out.append(text.substr(at, s.begin - at));
    out += s.text;
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// The parsed result is thrown away. A parse error becomes a failure carrying the parser's
// description plus context.
Result<void> check_parses(const std::string& text) {
  try {
    (void)::toml::parse(text);
  } catch (const ::toml::parse_error& error) {
    return failure(Error(std::string(error.description())).context("the edit is not valid TOML"));
  }
  return success();
}

// Splices that add `value` at `path`, defined nowhere yet, after what its
// parent already holds.
Result<void> add(Document& doc, const KeyPath& path, const NewValue& value,
                 std::vector<Splice>& splices) {
  const std::string& nl = doc.nl();
  const std::string_view text = doc.text();
  // `path` is non-empty because set_item checks it. For a one-key path the parent is empty, and
  // places() then matches every header and statement.
  const KeyPath parent(path.begin(), path.end() - 1);
  TRY(auto places, doc.places(parent));
  const Place* last_section = nullptr;
  const Place* first_section = nullptr;
  const Place* own_section = nullptr;
  const Place* inline_self = nullptr;
  const Place* last_dotted = nullptr;
  // Sorts the parent's places into kinds: headers at or under the parent, the first statement that
  // writes the parent itself as an inline table, and the last other place under the parent in
  // document order, where a sibling key can follow.
  for (const Place& p : places) {
    if (p.kind == Place::Kind::section) {
      if (!first_section) first_section = &p;
      last_section = &p;
      if (p.full == parent) own_section = &p;
    } else if (p.full == parent && text[p.value_begin] == '{') {
      if (!inline_self) inline_self = &p;
    } else if (p.full != parent) {
      last_dotted = &p;
    }
  }
  // Text that starts a new line at `pos`.
  auto on_new_line = [&](std::size_t pos, std::string line) {
    return doc.line_ended_before(pos) ? line : nl + line;
  };
  // When the parent has headers at or below it, a table value becomes a [path] section after the
  // last of them. A plain value goes at the end of the parent's own section, or, without one, into
  // a new [parent] section placed before the first section found.
  if (last_section != nullptr && parent.size() > 0) {
    if (value.table) {
      std::size_t pos = last_section->end;
      // The extra leading newline leaves a blank line before the new header.
      splices.push_back({pos, pos, on_new_line(pos, nl + section_text(path, value, nl))});
    } else if (own_section != nullptr) {
      std::size_t pos = own_section->end;
      splices.push_back({pos, pos, on_new_line(pos, key_value({path.back()}, value.inline_text) + nl)});
    } else {
      std::size_t pos = first_section->begin;
      splices.push_back({pos, pos,
                         "[" + dotted_key(parent) + "]" + nl +
                             key_value({path.back()}, value.inline_text) + nl + nl});
    }
    return success();
  }
  // If the parent is written inline, an empty table gets " k = v " between its braces; otherwise
  // ", k = v" goes after its last entry.
  if (inline_self != nullptr) {
    std::size_t open = inline_self->value_begin;
    std::size_t close = 0;
    TRY(auto entries, lex_inline_table(text, open, close));
    std::string entry = key_value({path.back()}, value.inline_text);
    if (entries.empty()) {
      splices.push_back({open + 1, close, " " + entry + " "});
    } else {
      splices.push_back({entries.back().end, entries.back().end, ", " + entry});
    }
    return success();
  }
  // If the parent is defined only through dotted keys or inline entries, the new key is written
  // relative to the same base as the last of them and placed right after it: as a line with its
  // indent, or as one more inline entry.
  if (last_dotted != nullptr) {
    std::string entry = key_value(without_prefix(path, last_dotted->base.size()), value.inline_text);
    if (last_dotted->kind == Place::Kind::statement) {
      std::size_t pos = last_dotted->end;
      splices.push_back({pos, pos, on_new_line(pos, last_dotted->indent + entry + nl)});
    } else {
      splices.push_back({last_dotted->end, last_dotted->end, ", " + entry});
    }
    return success();
  }
  // If nothing is found under a parent at least two keys deep, the value is wrapped as a one-entry
  // table { c = v } and added at the parent by the same rules.
  if (parent.size() >= 2) {
    return add(doc, parent,
               NewValue::of_table({{path.back(), value.inline_text}}), splices);
  }
  // A top-level table defined nowhere stays implicit where it can.
  std::string section = value.table || parent.empty()
                            ? section_text(path, value.table ? value : NewValue::of_table({}), nl)
                            : "[" + dotted_key(parent) + "]" + nl +
                                  key_value({path.back()}, value.inline_text) + nl;
  // A one-key plain value can go in no section, so it is refused.
  if (!value.table && parent.empty()) {
    return failure("cannot add a top-level value after the tables");
  }
  std::string lead;
  // If the text already ends a line, one newline leaves a blank line before the new section;
  // otherwise two are needed. Empty text gets none.
  if (!text.empty()) lead = doc.line_ended_before(text.size()) ? nl : nl + nl;
  splices.push_back({text.size(), text.size(), lead + section});
  return success();
}

}  // namespace

// Builds the inline form, "{ a = 1, b = 2 }" or "{}" when empty, and keeps the entries for the
// section form.
NewValue NewValue::of_table(std::vector<std::pair<std::string, std::string>> entries) {
  std::string inline_text = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    inline_text += (i ? ", " : " ") + key_value({entries[i].first}, entries[i].second);
  }
  inline_text += entries.empty() ? "}" : " }";
  return {std::move(inline_text), std::move(entries)};
}

Result<std::string> set_item(std::string_view text, const KeyPath& path, const NewValue& value) {
  if (path.empty()) return failure("an edit needs a key");
  TRY(auto doc, Document::read(text));
  TRY(auto places, doc.places(path));
  std::vector<Splice> splices;
  if (places.empty()) {
    TRY(add(doc, path, value, splices));
  } else {
    // Only the first place is rewritten; every other place at or below the path is removed, so the
    // result defines the path once.
    const Place& first = places.front();
    switch (first.kind) {
      case Place::Kind::section:
        // A section can only be replaced by a table value. Its header and body, up to the last
        // non-trivia statement, are rewritten as a whole.
        if (!value.table) {
          return failure("cannot write a value in place of the table [" + dotted_key(first.full) +
                         "]");
        }
        splices.push_back({first.begin, first.end, section_text(path, value, doc.nl())});
        break;
      case Place::Kind::statement:
        // For the exact key, only the value text is replaced, keeping the key's spelling and the
        // text around it. A statement that defines something below the path is replaced whole by
        // the new key, written relative to its base, keeping its indent and line end.
        if (first.full == path) {
          splices.push_back({first.value_begin, first.value_end, value.inline_text});
        } else {
          const bool ended = text.substr(first.begin, first.end - first.begin).ends_with('\n');
          splices.push_back({first.begin, first.end,
                             first.indent +
                                 key_value(without_prefix(path, first.base.size()), value.inline_text) +
                                 (ended ? doc.nl() : "")});
        }
        break;
      case Place::Kind::entry:
        if (first.full == path) {
          splices.push_back({first.value_begin, first.value_end, value.inline_text});
        } else {
          splices.push_back({first.begin, first.end,
                             key_value(without_prefix(path, first.base.size()), value.inline_text)});
        }
        break;
    }
    std::vector<const Place*> rest;
    for (std::size_t i = 1; i < places.size(); ++i) rest.push_back(&places[i]);
    remove_places(doc, rest, splices);
  }
  TRY(auto edited, apply(text, std::move(splices)));
  TRY(check_parses(edited));
  return edited;
}

// A path that is defined nowhere returns the text unchanged, not an error.
Result<std::string> remove_item(std::string_view text, const KeyPath& path) {
  if (path.empty()) return failure("an edit needs a key");
  TRY(auto doc, Document::read(text));
  TRY(auto places, doc.places(path));
  if (places.empty()) return std::string(text);
  std::vector<const Place*> all;
  for (const Place& p : places) all.push_back(&p);
  std::vector<Splice> splices;
  remove_places(doc, all, splices);
  TRY(auto edited, apply(text, std::move(splices)));
  TRY(check_parses(edited));
  return edited;
}

}  // namespace support::toml
