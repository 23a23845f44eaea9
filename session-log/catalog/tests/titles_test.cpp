/*
 * Tests title precedence and notification. Every stored title state (none, derived, harness, user,
 * no source, unknown source) is crossed with every way of writing a title, and each pair checks
 * whether the write happens, what is stored, and whether exactly one change is announced. Further
 * tests check that only a real write restamps `updated_at`, that an unknown session yields `false`
 * and no notice, and how the bounded title channel drops changes with no receiver and reports lag
 * to a slow one. `store` plants the starting state with raw SQL, and `title` reads the columns
 * back the same way.
 */
#include "session-log/catalog/titles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using testing::CatalogTest;
using testing::prepared;

using testing::kSession;

// Starting states for a session's title. `unknown_source` stores a source string outside the known
// ones, which the ranking treats like a person's title.
enum class Stored { none, null_source, derived, harness, user, unknown_source };

struct Update {
  const char* name;
  std::function<support::Result<bool>(Catalog&)> run;
  // The `title_source` text that a successful write of this kind stores.
  const char* source;  // what a write stores
};

// The order here is the order of `Case::writes` in the precedence test; reordering one requires
// reordering the other.
const Update kUpdates[] = {
    {"propose derived",
     [](Catalog& c) { return catalog::propose_title(c, kSession, "New", TitleSource::derived); },
     "derived"},
    {"replace derived",
     [](Catalog& c) { return catalog::replace_derived_title(c, kSession, "New"); }, "derived"},
    {"propose harness",
     [](Catalog& c) { return catalog::propose_title(c, kSession, "New", TitleSource::harness); },
     "harness"},
    {"user rename", [](Catalog& c) { return catalog::set_user_title(c, kSession, "New"); }, "user"},
};

class CatalogTitles : public CatalogTest {
 protected:
  // Creates the session, then sets its title and source directly. `none` returns before any SQL,
  // leaving the title NULL.
  void store(Stored stored) {
    ASSERT_TRUE(catalog::upsert_session(catalog(), kSession, "/w", false));
    const char* sql = nullptr;
    switch (stored) {
      case Stored::none:
        return;
      case Stored::null_source:
        sql = "UPDATE sessions SET title = 'Old', title_source = NULL";
        break;
      case Stored::derived:
        sql = "UPDATE sessions SET title = 'Old', title_source = 'derived'";
        break;
      case Stored::harness:
        sql = "UPDATE sessions SET title = 'Old', title_source = 'harness'";
        break;
      case Stored::user:
        sql = "UPDATE sessions SET title = 'Old', title_source = 'user'";
        break;
      case Stored::unknown_source:
        sql = "UPDATE sessions SET title = 'Old', title_source = 'robot'";
        break;
    }
    auto db = raw();
    ASSERT_TRUE(db.execute(sql));
  }
  // Reads the single row's title and source, each as an optional so that NULL reads as empty.
  std::pair<std::optional<std::string>, std::optional<std::string>> title() {
    auto db = raw();
    auto rows = prepared(db, "SELECT title, title_source FROM sessions");
    EXPECT_TRUE(rows.step().value());
    return {rows.get<std::optional<std::string>>(0), rows.get<std::optional<std::string>>(1)};
  }
};

// Expected results follow the ranks in `set_title`: derived 0, harness 1, anything else (user,
// NULL, unknown) 2. For example, a harness proposal has bound 0, so it replaces only an untitled
// or derived session.
TEST_F(CatalogTitles, PrecedenceOfEachUpdateOverEachStoredSource) {
  struct Case {
    const char* name;
    Stored stored;
    bool writes[4];  // in the order of kUpdates
  };
  const Case cases[] = {
      {"no title", Stored::none, {true, true, true, true}},
      {"derived title", Stored::derived, {false, true, true, true}},
      {"harness title", Stored::harness, {false, false, false, true}},
      {"user title", Stored::user, {false, false, false, true}},
      {"title without a source", Stored::null_source, {false, false, false, true}},
      {"title of an unknown source", Stored::unknown_source, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    for (std::size_t u = 0; u < std::size(kUpdates); ++u) {
      const auto& update = kUpdates[u];
      SCOPED_TRACE(std::string(c.name) + " / " + update.name);
      // The table is emptied on each pass so `store` starts from no session at all.
      ASSERT_TRUE(raw().execute("DELETE FROM sessions"));
      store(c.stored);
      auto before = title();
      // The subscription is made before the write; changes sent with no receiver are dropped, as
      // the last test shows.
      auto titles = catalog().subscribe_titles();

      auto changed = update.run(catalog());
      ASSERT_TRUE(changed) << changed.error().full();
      EXPECT_EQ(changed.value(), c.writes[u]);
      auto sent = titles.try_recv();
      if (c.writes[u]) {
        EXPECT_EQ(title(), std::make_pair(std::optional<std::string>("New"),
                                          std::optional<std::string>(update.source)));
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(*sent, (TitleChange{kSession, "New"}));
        // A second receive must find nothing, so one write produces exactly one notice.
        EXPECT_TRUE(titles.try_recv().is_empty()) << "one change, one notice";
      } else {
        EXPECT_EQ(title(), before);
        EXPECT_TRUE(sent.is_empty());
      }
    }
  }
}

// A harness proposal over a harness title is refused and leaves the sentinel stamp. A user rename
// is written and restamps to the current fixture time, which was never advanced.
TEST_F(CatalogTitles, WriteMovesUpdatedAtAndRefusalDoesNot) {
  store(Stored::harness);
  ASSERT_TRUE(raw().execute("UPDATE sessions SET updated_at = 'before'"));
  ASSERT_FALSE(catalog::propose_title(catalog(), kSession, "x", TitleSource::harness).value());
  auto db = raw();
  auto stamp = prepared(db, "SELECT updated_at FROM sessions");
  ASSERT_TRUE(stamp.step().value());
  EXPECT_EQ(stamp.get<std::string>(0), "before");
  // Resetting the prepared statement lets the same query run again after the write.
  stamp.reset();

  ASSERT_TRUE(catalog::set_user_title(catalog(), kSession, "x").value());
  ASSERT_TRUE(stamp.step().value());
  EXPECT_EQ(stamp.get<std::string>(0), "2026-03-01T12:00:00+00:00");
}

TEST_F(CatalogTitles, UnknownSessionChangesNothingAndSendsNothing) {
  auto titles = catalog().subscribe_titles();
  auto changed = catalog::set_user_title(catalog(), kSession, "x");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed.value());
  EXPECT_TRUE(titles.try_recv().is_empty());
}

// The write before subscribing is never delivered. Then capacity + 6 titles ("0", "1", …) are sent
// to a receiver that reads nothing. The first receive reports 6 missed, and the oldest title still
// held is "6", since "0" to "5" were pushed out.
TEST_F(CatalogTitles, ChangesWithNoReceiverAreDroppedAndSlowReceiversLag) {
  store(Stored::none);
  ASSERT_TRUE(catalog::set_user_title(catalog(), kSession, "unheard").value());

  auto titles = catalog::subscribe_titles(catalog());
  const std::size_t sent = kTitleChannelCapacity + 6;
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_TRUE(catalog::set_user_title(catalog(), kSession, std::to_string(i)).value());
  }
  auto first = titles.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), 6u);
  auto oldest_kept = titles.try_recv();
  ASSERT_TRUE(oldest_kept.has_value());
  EXPECT_EQ(oldest_kept->title, "6");
}

}  // namespace
}  // namespace session_log
