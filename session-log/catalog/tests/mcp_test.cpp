/*
 * Checks how a session's MCP server map is stored in one JSON text column and read back. The
 * fixture creates kSession first. stored() reads the raw column so that tests can see the exact
 * text or NULL the catalog wrote, and tests can also overwrite that column to check how strictly
 * it is read.
 */
#include "session-log/catalog/mcp.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using testing::CatalogTest;
using testing::prepared;

using testing::kSession;

class CatalogMcp : public CatalogTest {
 protected:
  CatalogMcp() { EXPECT_TRUE(catalog::upsert_session(catalog(), kSession, "/w", false)); }
  std::optional<std::string> stored() {
    auto db = raw();
    auto rows = prepared(db, "SELECT mcp_servers FROM sessions");
    EXPECT_TRUE(rows.step().value());
    return rows.get<std::optional<std::string>>(0);
  }
};

TEST_F(CatalogMcp, ServersAreStoredInNameOrderAndReadBack) {
  McpServers servers{
      {"zeta",
       nlohmann::json::parse(R"({"type":"http","url":"http://z","headers":{"b":1,"a":2}})")},
      {"Alpha", nlohmann::json::parse(R"({"command":"run","args":["x"]})")},
  };
  ASSERT_TRUE(catalog::set_mcp_servers(catalog(), kSession, servers));
  // Keys come out sorted by byte value, so "Alpha" precedes "zeta" and the nested headers a
  // precede b, whatever order they were given in.
  EXPECT_EQ(
      stored(),
      R"({"Alpha":{"args":["x"],"command":"run"},"zeta":{"headers":{"a":2,"b":1},"type":"http","url":"http://z"}})");
  auto read = catalog::session_mcp_servers(catalog(), kSession);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(read.value(), servers);
}

TEST_F(CatalogMcp, NoServersIsStoredAsNull) {
  ASSERT_TRUE(catalog::set_mcp_servers(catalog(), kSession, {{"a", nlohmann::json::object()}}));
  // Setting an empty map after a non-empty one writes NULL rather than an empty object.
  ASSERT_TRUE(catalog::set_mcp_servers(catalog(), kSession, {}));
  EXPECT_EQ(stored(), std::nullopt);
  auto read = catalog::session_mcp_servers(catalog(), kSession);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read.value().empty());

  // A session id with no row reads as an empty map, not as an error.
  auto unknown = catalog::session_mcp_servers(
      catalog(), support::Uuid::parse("00000000-0000-7000-8000-000000000009").value());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown.value().empty());
}

TEST_F(CatalogMcp, StoredTextIsReadStrictly) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<McpServers> servers;  // none: "corrupt MCP servers"
  };
  // Duplicate names are accepted and the later value wins, here 2; malformed text and non-object
  // JSON are both errors.
  const Case cases[] = {
      {"a name given twice keeps its last value", R"({"a":1,"a":2})",
       McpServers{{"a", nlohmann::json(2u)}}},
      {"not JSON", "{", std::nullopt},
      {"JSON but not an object", "[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = raw();
    auto update = db.execute("UPDATE sessions SET mcp_servers = ?1", std::string_view(c.text));
    ASSERT_TRUE(update);
    auto read = catalog::session_mcp_servers(catalog(), kSession);
    if (c.servers) {
      ASSERT_TRUE(read) << read.error().full();
      EXPECT_EQ(read.value(), *c.servers);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "corrupt MCP servers");
      // The error chain holds more than the top message, so the cause beneath "corrupt MCP
      // servers" is kept.
      EXPECT_GT(read.error().chain().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace session_log
