/*
 * Exercises the catalog's per-user defaults and its per-provider model-listing cache against a
 * fixture database whose clock the tests advance by hand. Each test writes through the catalog
 * functions and reads back through them. Some also inspect or corrupt the raw tables, to check the
 * stored timestamps and how unreadable data is treated.
 */
#include "session-log/catalog/defaults.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;
using testing::prepared;

class CatalogDefaults : public CatalogTest {};

TEST_F(CatalogDefaults, MissingRowHasNoDefaults) {
  auto read = catalog::user_defaults(catalog(), kDefaultUserId);
  ASSERT_TRUE(read);
  // A user with no row reads as a value-initialised UserDefaults, not as an error.
  EXPECT_EQ(read.value(), UserDefaults{});
}

TEST_F(CatalogDefaults, PutReplacesAllFiveAndKeepsCreatedAt) {
  const UserDefaults first{
      .driver = "codex", .provider = "p", .model = "m", .effort = "low", .skip_permissions = false};
  ASSERT_TRUE(catalog::put_user_defaults(catalog(), kDefaultUserId, first));
  EXPECT_EQ(catalog::user_defaults(catalog(), kDefaultUserId).value(), first)
      << "an explicit 'no' stays distinct from unset";

  advance(3s);
  // The fields left out here are unset. Reading back exactly this value shows that the put
  // replaces every field instead of merging with the first.
  const UserDefaults second{.model = "m2", .skip_permissions = true};
  ASSERT_TRUE(catalog::put_user_defaults(catalog(), kDefaultUserId, second));
  EXPECT_EQ(catalog::user_defaults(catalog(), kDefaultUserId).value(), second);

  auto db = raw();
  auto times = prepared(db, "SELECT created_at, updated_at FROM user_defaults");
  ASSERT_TRUE(times.step().value());
  // created_at keeps the first put's stamp, while updated_at moves by the 3 s advanced above.
  EXPECT_EQ(times.get<std::string>(0), "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(times.get<std::string>(1), "2026-03-01T12:00:03+00:00");
}

TEST_F(CatalogDefaults, ModelListingRoundTripsAndReplaces) {
  // The second member is the largest unsigned 64-bit value, and it must survive storage and
  // parsing unchanged.
  const auto models = nlohmann::json::parse(R"([{"id":"m-1","big":18446744073709551615}])");
  ASSERT_TRUE(catalog::cache_provider_models(catalog(), "zenith", "https://a", models));
  auto read = catalog::provider_models(catalog(), "zenith");
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), (CachedModelListing{models, "https://a", "2026-03-01T12:00:00+00:00"}));

  advance(1s);
  ASSERT_TRUE(catalog::cache_provider_models(catalog(), "zenith", "https://b", {}));
  EXPECT_EQ(catalog::provider_models(catalog(), "zenith").value()->endpoint, "https://b");
  EXPECT_EQ(catalog::provider_models(catalog(), "other").value(), std::nullopt);
}

TEST_F(CatalogDefaults, UnreadableListingIsAMiss) {
  ASSERT_TRUE(catalog::cache_provider_models(catalog(), "zenith", "https://a", {1, 2}));
  // The stored text '[1,' cannot be parsed, yet the read still succeeds and reports no listing.
  ASSERT_TRUE(raw().execute("UPDATE provider_models SET models = '[1,'"));
  auto read = catalog::provider_models(catalog(), "zenith");
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), std::nullopt);
}

}  // namespace
}  // namespace session_log
