/*
 * Table-driven tests of set_item and remove_item: each Case gives an input, a key path, a new
 * value or none for removal, and the exact expected output. run applies the edit, requires it to
 * succeed, compares the result byte for byte and checks that toml++ parses it. The cases cover
 * headers, dotted keys, inline tables at depth, quoted keys, CRLF and a missing final line ending.
 * One more test checks the error for a scalar where a header defines a table.
 */
#include "support/toml/editor.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

namespace support::toml {
namespace {

// Used by most set cases; the expected outputs show it as `command` and `args` lines under a
// header and as `{ command = "srv", args = ["-v"] }` inline, in the order given here.
const NewValue kServer = NewValue::of_table({{"command", "\"srv\""}, {"args", "[\"-v\"]"}});

struct Case {
  const char* name;
  std::string input;
  KeyPath path;
  std::optional<NewValue> value;  // none: remove
  // The whole expected document, compared byte for byte.
  std::string output;
};

// SCOPED_TRACE adds the case name to any failure below, so a failing case in an array can be told
// apart.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto edited = c.value ? set_item(c.input, c.path, *c.value) : remove_item(c.input, c.path);
  // ASSERT ends the case before value() is read from a failed result; the error's full text is
  // printed.
  ASSERT_TRUE(edited) << edited.error().full();
  EXPECT_EQ(edited.value(), c.output);
  // ::toml names toml++, not this namespace; its parse throws on text that is not TOML, which
  // fails the check.
  EXPECT_NO_THROW((void)::toml::parse(edited.value()));
}

TEST(SetItem, Table) {
  // The expected outputs show where new text goes: a new header after the last mcp_servers table
  // and before [other], with a blank line first; with CRLF input the new lines use \r\n; input
  // without a final line ending gains one.
  const Case cases[] = {
      {"an empty file: only the item's own header", "", {"mcp_servers", "x"}, kServer,
       "[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\n"},
      {"after the last entry, comments and order kept",
       "# top\nmodel = \"m\"  # why\n\n[mcp_servers.a]\ncommand = \"a\"\n\n# about b\n"
       "[mcp_servers.b]\nurl = \"u\"\n\n[other]\nk = 1\n",
       {"mcp_servers", "x"}, kServer,
       "# top\nmodel = \"m\"  # why\n\n[mcp_servers.a]\ncommand = \"a\"\n\n# about b\n"
       "[mcp_servers.b]\nurl = \"u\"\n\n[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\n"
       "\n[other]\nk = 1\n"},
      {"replaced whole in its place, its sub-table gone",
       "[mcp_servers.x]\ncommand = \"old\"\nstartup_timeout_sec = 5\n\n[mcp_servers.x.env]\n"
       "K = \"v\"\n\n[mcp_servers.y]\ncommand = \"y\"\n",
       {"mcp_servers", "x"}, kServer,
       "[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\n\n[mcp_servers.y]\ncommand = \"y\"\n"},
      {"CRLF kept and used", "a = 1\r\n\r\n[mcp_servers.y]\r\ncommand = \"y\"\r\n",
       {"mcp_servers", "x"}, kServer,
       "a = 1\r\n\r\n[mcp_servers.y]\r\ncommand = \"y\"\r\n\r\n[mcp_servers.x]\r\n"
       "command = \"srv\"\r\nargs = [\"-v\"]\r\n"},
      {"no final line ending", "a = 1", {"mcp_servers", "x"}, kServer,
       "a = 1\n\n[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\n"},
      {"an inline entry under the table header replaced inline",
       "[mcp_servers]\nx = { command = \"old\" }  # note\ny = { url = \"u\" }\n",
       {"mcp_servers", "x"}, kServer,
       "[mcp_servers]\nx = { command = \"srv\", args = [\"-v\"] }  # note\ny = { url = \"u\" }\n"},
      {"dotted keys replaced by one inline key",
       "mcp_servers.x.command = \"old\"\nmcp_servers.x.args = [\"a\"]\nk = 1\n",
       {"mcp_servers", "x"}, kServer,
       "mcp_servers.x = { command = \"srv\", args = [\"-v\"] }\nk = 1\n"},
      {"a new entry after dotted keys", "mcp_servers.a.command = \"a\"\nk = 1\n",
       {"mcp_servers", "x"}, kServer,
       "mcp_servers.a.command = \"a\"\nmcp_servers.x = { command = \"srv\", args = [\"-v\"] }\n"
       "k = 1\n"},
      {"an entry of an inline table replaced, commas kept",
       "mcp_servers = { a = { command = \"a\" }, x = { url = \"u\" }, b = { url = \"b\" } }\n",
       {"mcp_servers", "x"}, kServer,
       "mcp_servers = { a = { command = \"a\" }, x = { command = \"srv\", args = [\"-v\"] }, "
       "b = { url = \"b\" } }\n"},
      {"a new entry of an inline table", "mcp_servers = { a = { command = \"a\" } }\n",
       {"mcp_servers", "x"}, kServer,
       "mcp_servers = { a = { command = \"a\" }, x = { command = \"srv\", args = [\"-v\"] } }\n"},
      {"an empty inline table", "mcp_servers = {}\n", {"mcp_servers", "x"}, kServer,
       "mcp_servers = { x = { command = \"srv\", args = [\"-v\"] } }\n"},
      {"a quoted key matches its bare form", "[mcp_servers.\"x\"]\ncommand = \"old\"\n",
       {"mcp_servers", "x"}, kServer, "[mcp_servers.x]\ncommand = \"srv\"\nargs = [\"-v\"]\n"},
      {"a scalar in a table given by a header",
       "[projects.\"/p\"]\nother = 1\n\n[x]\n", {"projects", "/p", "trust_level"},
       NewValue::of_scalar("\"trusted\""),
       "[projects.\"/p\"]\nother = 1\ntrust_level = \"trusted\"\n\n[x]\n"},
      {"a scalar replacing a value of another type",
       "[projects.\"/p\"]\ntrust_level = 1  # odd\n", {"projects", "/p", "trust_level"},
       NewValue::of_scalar("\"trusted\""),
       "[projects.\"/p\"]\ntrust_level = \"trusted\"  # odd\n"},
      {"a scalar whose tables are all missing", "model = \"m\"\n",
       {"projects", "/a \"b\" \\c", "trust_level"}, NewValue::of_scalar("\"trusted\""),
       "model = \"m\"\n\n[projects.\"/a \\\"b\\\" \\\\c\"]\ntrust_level = \"trusted\"\n"},
      {"a scalar into an inline projects", "projects = { \"/q\" = { trust_level = \"trusted\" } }\n",
       {"projects", "/p", "trust_level"}, NewValue::of_scalar("\"trusted\""),
       "projects = { \"/q\" = { trust_level = \"trusted\" }, \"/p\" = { trust_level = "
       "\"trusted\" } }\n"},
      {"a multi-line string and array left alone",
       "s = \"\"\"\n[mcp_servers.x]\n\"\"\"\narr = [\n  1, # one\n  2,\n]\n", {"mcp_servers", "x"},
       kServer,
       "s = \"\"\"\n[mcp_servers.x]\n\"\"\"\narr = [\n  1, # one\n  2,\n]\n\n[mcp_servers.x]\n"
       "command = \"srv\"\nargs = [\"-v\"]\n"},
  };
  for (const Case& c : cases) run(c);
}

TEST(RemoveItem, Table) {
  // Removal takes a table's header, body, sub-tables and the blank lines after them, but keeps the
  // blank line before it and the comment above the next header; an emptied inline table keeps its
  // two inner spaces as `{  }`.
  const Case cases[] = {
      {"a table and its sub-table, the rest kept",
       "# head\n[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.x]\ncommand = \"x\"\n\n"
       "[mcp_servers.x.env]\nK = \"v\"\n\n# about b\n[mcp_servers.b]\nurl = \"u\"\n",
       {"mcp_servers", "x"}, std::nullopt,
       "# head\n[mcp_servers.a]\ncommand = \"a\"\n\n# about b\n[mcp_servers.b]\nurl = \"u\"\n"},
      {"first of an inline table", "t = { x = 1, a = 2 }\n", {"t", "x"}, std::nullopt,
       "t = { a = 2 }\n"},
      {"last of an inline table", "t = { a = 2, x = 1 }\n", {"t", "x"}, std::nullopt,
       "t = { a = 2 }\n"},
      {"the only entry of an inline table", "t = { x = 1 }\n", {"t", "x"}, std::nullopt,
       "t = {  }\n"},
      {"dotted entries of an inline table",
       "t = { a = 1, x.b = 2, x.c = 3 }\n", {"t", "x"}, std::nullopt, "t = { a = 1 }\n"},
      {"keys under the table header", "[t]\na = 1\nx = 2\nx2 = 3\n", {"t", "x"}, std::nullopt,
       "[t]\na = 1\nx2 = 3\n"},
      {"an absent item: the same bytes", "[t]\na = 1\r\n", {"t", "x"}, std::nullopt,
       "[t]\na = 1\r\n"},
      {"a key inside an array element is not the item",
       "[[t]]\nx = 1\n", {"t", "x"}, std::nullopt, "[[t]]\nx = 1\n"},
  };
  for (const Case& c : cases) run(c);
}

// A scalar at t.x, where `[t.x]` defines a table, cannot be written in the header's form, so
// set_item fails with this exact message and does not edit the text.
TEST(SetItem, CannotPutAValueWhereAHeaderIs) {
  auto edited = set_item("[t.x]\na = 1\n", {"t", "x"}, NewValue::of_scalar("1"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "cannot write a value in place of the table [t.x]");
}

}  // namespace
}  // namespace support::toml
