/*
 * Tests the catalog's cron storage on a fresh catalog with a manual clock. The cases cover
 * replacing one session's set, listing order, a repeated cron id, an all-or-nothing failed
 * replace, and a corrupt stored session id.
 */
#include "session-log/catalog/crons.hpp"

#include <gtest/gtest.h>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;

// The text of kA sorts before kB, so listings put kA's crons first.
const support::Uuid kA = support::Uuid::parse("00000000-0000-7000-8000-00000000000a").value();
const support::Uuid kB = support::Uuid::parse("00000000-0000-7000-8000-00000000000b").value();

SessionCron cron(const char* id, const char* schedule, bool recurring,
                 std::optional<std::string> prompt = std::nullopt) {
  return {.id = id, .schedule = schedule, .recurring = recurring, .prompt = std::move(prompt)};
}

class CatalogCrons : public CatalogTest {};

// A failed listing marks the test failed and gives an empty list, so the comparison that follows
// fails too instead of reading an error.
std::vector<StoredCron> listed(Catalog& catalog) {
  auto crons = catalog::list_crons(catalog);
  EXPECT_TRUE(crons) << crons.error().full();
  return crons ? crons.value() : std::vector<StoredCron>{};
}

// kB's set is stored at the start time and kA's one second later, and each row keeps its own
// replace's time. The listing is ordered by session id, then cron id, so kB's "m" comes before
// "z". Emptying kB then leaves kA's row untouched.
TEST_F(CatalogCrons, CronReplaceSwapsOneSessionsSetAndListsByIds) {
  const std::vector<SessionCron> first{cron("z", "0 9 * * *", true, "standup"),
                                       cron("m", "*/5 * * * *", false)};
  ASSERT_TRUE(catalog::replace_crons(catalog(), kB, first));
  advance(1s);
  const std::vector<SessionCron> second{cron("b", "1 * * * *", true)};
  ASSERT_TRUE(catalog::replace_crons(catalog(), kA, second));
  const auto t0 = "2026-03-01T12:00:00+00:00";
  const auto t1 = "2026-03-01T12:00:01+00:00";
  EXPECT_EQ(listed(catalog()),
            (std::vector<StoredCron>{{kA, second[0], t1}, {kB, first[1], t0}, {kB, first[0], t0}}));

  ASSERT_TRUE(catalog::replace_crons(catalog(), kB, {}));
  EXPECT_EQ(listed(catalog()), (std::vector<StoredCron>{{kA, second[0], t1}}));
}

// The ids x, y, x give two rows: the later x, with its schedule and prompt, replaces the first.
TEST_F(CatalogCrons, CronReportRepeatingAnIdKeepsItsLastEntry) {
  const std::vector<SessionCron> report{cron("x", "1 * * * *", true, "first"),
                                        cron("y", "2 * * * *", true),
                                        cron("x", "3 * * * *", false, "last")};
  auto replaced = catalog::replace_crons(catalog(), kA, report);
  ASSERT_TRUE(replaced) << replaced.error().full();
  auto crons = listed(catalog());
  ASSERT_EQ(crons.size(), 2u);
  EXPECT_EQ(crons[0].cron, report[2]);
  EXPECT_EQ(crons[1].cron, report[1]);
}

TEST_F(CatalogCrons, FailedCronReplaceLeavesTheOldSet) {
  ASSERT_TRUE(catalog::replace_crons(catalog(), kA, std::vector{cron("old", "1 * * * *", true)}));
  // The trigger, added behind the catalog's back, aborts only the insert of cron 'bad', after
  // 'good' has already been inserted.
  ASSERT_TRUE(raw().execute_script(
      "CREATE TRIGGER refuse BEFORE INSERT ON session_crons WHEN NEW.cron_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  auto replaced = catalog::replace_crons(
      catalog(), kA, std::vector{cron("good", "1 * * * *", true), cron("bad", "1 * * * *", true)});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "failed to insert session cron");
  // The old set surviving shows that the delete and both inserts rolled back together.
  auto crons = listed(catalog());
  ASSERT_EQ(crons.size(), 1u);
  EXPECT_EQ(crons[0].cron.id, "old");
}

TEST_F(CatalogCrons, CorruptCronSessionIdFailsTheListing) {
  // A session id that is no UUID, written directly, fails the whole listing rather than being
  // skipped.
  ASSERT_TRUE(
      raw().execute("INSERT INTO session_crons VALUES ('nope', 'c', '* * * * *', 1, NULL, 't')"));
  auto crons = catalog::list_crons(catalog());
  ASSERT_FALSE(crons);
  EXPECT_EQ(crons.error().message(), "corrupt cron session id");
}

}  // namespace
}  // namespace session_log
