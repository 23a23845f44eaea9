// The lookup indexes a log gets when it is opened: made outside the
// migrations, kept by the appends, caught up on open with what another writer
// left, and never in the way of a row they cannot read.
#include "session-log/schema.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "session-log/transcript_page.hpp"
#include "support/db/connection.hpp"
#include "support/db/migrations.hpp"

#include <gmock/gmock.h>

namespace session_log::testing {
namespace {

class LookupIndexTest : public StoreTest {
 protected:
  // Every link as "id/type/seq", in seq order.
  static std::string links(SessionLog& log) {
    return scalar(log,
                  "SELECT coalesce(group_concat(l, ' '), '') FROM (SELECT tool_use_id || '/' || "
                  "event_type || '/' || seq AS l FROM tool_links ORDER BY seq, tool_use_id)");
  }
};

// Raw payload texts, as the log stores them or as a damaged file might.
struct Row {
  const char* event_type;
  const char* payload;
};

const Row kRows[] = {
    // 1: two calls in one message, one block without an id
    {"assistant_message",
     R"({"type":"assistant_message","message_id":"m1","model":"m","content":[{"type":"text","text":"hi"},)"
     R"({"type":"tool_use","id":"a","name":"Bash","input":{}},{"type":"tool_use","id":"b","name":"Read","input":{}}]})"},
    // 2: an id on a block that is no tool call, a call with a number for id,
    // and a bare string among the blocks
    {"assistant_message",
     R"({"type":"assistant_message","message_id":"m2","model":"m","content":[{"type":"text","id":"c","text":"x"},)"
     R"({"type":"tool_use","id":7,"name":"Bash","input":{}},"loose"]})"},
    // 3: content as plain text
    {"assistant_message", R"({"type":"assistant_message","message_id":"m3","model":"m","content":"plain"})"},
    // 4: a result
    {"tool_result", R"({"type":"tool_result","tool_use_id":"a","name":"Bash","output":"ok","is_error":false})"},
    // 5, 6: not JSON at all
    {"assistant_message", R"({"type":"assistant_message","content":[{"type":"tool_use","id":"d")"},
    {"tool_result", R"({"type":"tool_result","tool_use_id":"e")"},
    // 7: a user message naming an id is no link
    {"user_message", R"({"type":"user_message","content":"tool_use_id a"})"},
};
constexpr const char* kExpectedLinks = "a/assistant_message/1 b/assistant_message/1 a/tool_result/4";

void insert_rows(support::db::Connection& connection) {
  for (const Row& row : kRows) {
    ASSERT_TRUE(connection.execute(
        "INSERT INTO events (event_type, payload, created_at) VALUES (?1, ?2, 'x')", row.event_type,
        row.payload));
  }
}

TEST_F(LookupIndexTest, MadeOnOpenBesideTheFourMigrations) {
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(scalar(*log, "SELECT group_concat(name || ':' || type, ' ') FROM (SELECT name, type FROM "
                         "sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                         "ORDER BY name)"),
            "rare_events_by_type:index tool_results_by_seq:index");
  EXPECT_EQ(scalar(*log, "SELECT group_concat(name, ',') FROM pragma_index_info('rare_events_by_type')"),
            "event_type,seq");
  EXPECT_EQ(scalar(*log, "SELECT group_concat(version) FROM schema_migrations"), "1,2,3,4,5");
  // A reader that knows only the migrations still opens the file.
  log.reset();
  auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(db_file()));
  ASSERT_TRUE(connection);
  EXPECT_TRUE(support::db::migrate(connection.value(), store::session_migrations()));
}

// The lookups by a rare type go through the index on them; the three common
// types are left out of it, so appending them writes no index entry.
TEST_F(LookupIndexTest, RareTypesAreIndexedAndReadThroughTheIndex) {
  auto log = open();
  ASSERT_TRUE(log);
  append_all(*log, {user("q"), assistant("m1", {tool_use_block("t1")}), tool_result("t1"),
                    rollback(1), interrupted()});
  EXPECT_EQ(scalar(*log, "SELECT group_concat(event_type, ',') FROM events INDEXED BY "
                         "rare_events_by_type WHERE " RARE_EVENT_TYPES),
            "interrupted,rollback");
  auto connection = log->pool().acquire();
  ASSERT_TRUE(connection);
  for (const char* type : {"rollback", "message_failed"}) {
    SCOPED_TRACE(type);
    auto plan = (*connection.value())
                    .prepare_uncached(std::string("EXPLAIN QUERY PLAN SELECT seq FROM events WHERE "
                                                  "event_type = '") +
                                      type + "' AND " RARE_EVENT_TYPES " AND seq > 0 AND seq <= 9");
    ASSERT_TRUE(plan);
    std::string details;
    while (plan.value().step().value()) details += std::string(plan.value().text(3)) + ";";
    EXPECT_THAT(details, ::testing::HasSubstr("rare_events_by_type")) << details;
  }
}

// The newest tool result below a seq is one step down its own index, not a
// walk down the log past every other event.
TEST_F(LookupIndexTest, ToolResultsAreReadThroughTheirOwnIndex) {
  auto log = open();
  ASSERT_TRUE(log);
  append_all(*log, {user("q"), assistant("m1", {tool_use_block("t1")}), tool_result("t1"),
                    user("q2"), tool_result("t2")});
  EXPECT_EQ(scalar(*log, "SELECT group_concat(seq, ',') FROM events INDEXED BY tool_results_by_seq "
                         "WHERE event_type = 'tool_result'"),
            "3,5");
  auto connection = log->pool().acquire();
  ASSERT_TRUE(connection);
  auto plan = (*connection.value())
                  .prepare_uncached("EXPLAIN QUERY PLAN SELECT seq FROM events WHERE event_type = "
                                    "'tool_result' AND seq <= 9 ORDER BY seq DESC LIMIT 1");
  ASSERT_TRUE(plan);
  std::string details;
  while (plan.value().step().value()) details += std::string(plan.value().text(3)) + ";";
  EXPECT_THAT(details, ::testing::HasSubstr("tool_results_by_seq")) << details;
}

TEST_F(LookupIndexTest, RowsOfAnotherWriterAreLinkedAtTheNextOpen) {
  auto log = open();
  ASSERT_TRUE(log);
  {
    auto connection = log->pool().acquire();
    ASSERT_TRUE(connection);
    insert_rows(*connection.value());
  }
  EXPECT_EQ(links(*log), "");
  log.reset();
  log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(links(*log), kExpectedLinks);
}

TEST_F(LookupIndexTest, LogWrittenWithoutThemIsLinkedOnceOnOpen) {
  {
    auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(db_file()));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(support::db::migrate(connection.value(), store::session_migrations()));
    insert_rows(connection.value());
  }
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(links(*log), kExpectedLinks);
  log.reset();
  log = open();  // a second open finds them made and adds nothing
  ASSERT_TRUE(log);
  EXPECT_EQ(links(*log), kExpectedLinks);
  // Rows appended later are linked by the triggers made on the first open.
  ASSERT_TRUE(log->append(std::nullopt, tool_result("b")));
  EXPECT_EQ(links(*log), std::string(kExpectedLinks) + " b/tool_result/8");
}

TEST_F(LookupIndexTest, LookupsByToolUseIdFindTheNewestEvent) {
  auto log = open();
  ASSERT_TRUE(log);
  const std::int64_t last = append_all(
      *log, {assistant("m1", {tool_use_block("t1")}), tool_result("t1"), user("q"),
             assistant("m2", {text_block("again"), tool_use_block("t1"), tool_use_block("t2")}),
             tool_result("t1")});
  ASSERT_EQ(last, 5);
  EXPECT_EQ(links(*log), "t1/assistant_message/1 t1/tool_result/2 t1/assistant_message/4 "
                         "t2/assistant_message/4 t1/tool_result/5");
  // Every event up to the last that linked is marked linked; plain events
  // after it leave the mark alone.
  ASSERT_TRUE(log->append(std::nullopt, user("plain")));
  EXPECT_EQ(scalar(*log, "SELECT linked_to FROM tool_links_state"), "5");
  EXPECT_EQ(log->find_tool_result("t1").value(), std::optional<std::int64_t>(5));
  EXPECT_EQ(log->find_tool_result("t2").value(), std::nullopt);
  EXPECT_EQ(log->find_tool_result("nope").value(), std::nullopt);

  auto calls = store::tool_call_messages(log->pool(), 5, {"t1", "t2", "nope"});
  ASSERT_TRUE(calls);
  std::vector<std::int64_t> seqs;
  for (const auto& event : calls.value()) seqs.push_back(event.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{4, 1}));
  EXPECT_TRUE(store::tool_call_messages(log->pool(), 1, {"t1"}).value().empty()) << "only below";

  auto results = store::tool_results(log->pool(), 1, 5, {"t1", "t2"});
  ASSERT_TRUE(results);
  ASSERT_EQ(results.value().size(), 1u) << "strictly between the bounds";
  EXPECT_EQ(results.value()[0].seq, 2);
}

}  // namespace
}  // namespace session_log::testing
