// libFuzzer target for the TOML editor. The first byte picks an edit (the
// item and whether it is set to a table, set to a scalar or removed), the
// rest is the document. For every document toml++ accepts, whenever the
// editor gives a result it checks that:
// - the result is TOML, and reads as the input did except at the edited
//   item, which holds exactly the new value (or is gone);
// - every statement the edit had no business with (not the item, nothing
//   inside it, not a table around it) is in the result byte for byte, in
//   the same order.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

#include "support/toml/editor.hpp"
#include "support/toml/statements.hpp"

namespace {

using support::toml::KeyPath;
using support::toml::Statement;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool has_prefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The table that holds `path`'s last key, when every table on the way is one.
toml::table* holder(toml::table& root, const KeyPath& path, bool& reachable) {
  toml::table* at = &root;
  reachable = true;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* next = at->get(path[i]);
    if (next == nullptr) return nullptr;
    if (!next->is_table()) {
      reachable = false;
      return nullptr;
    }
    at = next->as_table();
  }
  return at;
}

// The statements of `text` the edit of `target` may not touch, as text.
std::vector<std::string_view> untouched(std::string_view text, const KeyPath& target) {
  auto statements = support::toml::lex(text);
  if (!statements) fail("the lexer refused a text it had read before", text);
  std::vector<std::string_view> kept;
  KeyPath section;
  for (const Statement& s : statements.value()) {
    bool related = false;
    if (s.kind == Statement::Kind::table || s.kind == Statement::Kind::array_table) {
      section = s.path;
      related = has_prefix(s.path, target) || has_prefix(target, s.path);
    } else if (s.kind == Statement::Kind::key_value) {
      KeyPath full = section;
      full.insert(full.end(), s.path.begin(), s.path.end());
      related = has_prefix(section, target) || has_prefix(full, target) || has_prefix(target, full);
    } else {
      continue;  // blank lines and comments may go with a removed table
    }
    // The last line may gain the line ending it lacked.
    std::string_view line = text.substr(s.begin, s.end - s.begin);
    if (line.ends_with('\n')) line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    if (!related) kept.push_back(line);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const KeyPath targets[] = {{"mcp_servers", "x"}, {"t", "x"}, {"projects", "/p", "trust_level"},
                             {"a", "b", "c"}};
  const KeyPath& target = targets[data[0] % 4];
  const int mode = (data[0] / 4) % 3;  // 0: a table, 1: a scalar, 2: remove
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto before = parse(text);
  if (!before || !support::toml::lex(text)) return 0;

  const auto value = mode == 0 ? support::toml::NewValue::of_table(
                                     {{"command", "\"srv\""}, {"args", "[\"-v\", \"x y\"]"}})
                               : support::toml::NewValue::of_scalar("\"trusted\"");
  auto edited = mode == 2 ? support::toml::remove_item(text, target)
                          : support::toml::set_item(text, target, value);
  if (!edited) return 0;
  const std::string& out = edited.value();
  auto after = parse(out);
  if (!after) fail("the edit is not TOML", out);

  bool reachable = false;
  toml::table* old_holder = holder(*before, target, reachable);
  if (reachable) {
    toml::table* new_holder = holder(*after, target, reachable);
    if (mode != 2) {
      auto wanted = parse("v = " + value.inline_text);
      const toml::node* got = new_holder ? new_holder->get(target.back()) : nullptr;
      if (got == nullptr ||
          !(toml::node_view<const toml::node>(got) == toml::node_view<const toml::node>(wanted->get("v")))) {
        fail("the item is not as set", out);
      }
    } else if (new_holder != nullptr && new_holder->contains(target.back())) {
      fail("the item is still there", out);
    }
    if (old_holder) old_holder->erase(target.back());
    if (new_holder) new_holder->erase(target.back());
    // A table made only to hold the item reads as an empty one: drop the
    // tables around the item that are empty, on both sides.
    auto prune = [&](toml::table& root) {
      for (std::size_t n = target.size() - 1; n >= 1; --n) {
        const KeyPath prefix(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(n));
        bool ok = false;
        toml::table* at = holder(root, prefix, ok);
        toml::node* child = at ? at->get(prefix.back()) : nullptr;
        if (child == nullptr) continue;
        if (!child->is_table() || !child->as_table()->empty()) break;
        at->erase(prefix.back());
      }
    };
    prune(*before);
    prune(*after);
    if (!(*before == *after)) fail("the edit changed another item", out);
  }

  auto kept_before = untouched(text, target);
  auto kept_after = untouched(out, target);
  if (kept_before != kept_after) fail("an untouched statement changed", out);
  return 0;
}
