/*
 * Tests the session log's pending-intent records (a Codex rollback and a Claude rewind), its
 * import cursor and JSONL identity map, its event queries, and the session store that finds, opens
 * and syncs each session's database. Fixture tests open a log through StoreTest, seed events with
 * append_all, and check results through the log's own methods or through raw SQL via scalar and
 * exec. The concurrency tests run two connections or two threads against one database, showing
 * that a write waits instead of failing and that neither writer undoes the other. The store tests
 * build a temporary root and check which file name wins, how a descriptor shortage surfaces, and
 * which directories get synced.
 */
#include "session-log/store.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "support/db/transaction.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/tests/recording_sync.hpp"

namespace session_log::testing {
namespace {

using namespace std::chrono_literals;

class RecordsTest : public StoreTest {};

// A pending Codex rollback is a singleton, so a second record fails while one is held. Completing
// it appends a rollback event after the three user events, giving seq 4. It publishes that same
// event to the subscriber once. A second completion fails and publishes nothing.
TEST_F(RecordsTest, CodexIntentLifecycle) {
  auto log = open();
  append_all(*log, {user("a"), user("b")});
  EXPECT_FALSE(log->pending_codex_rollback().value());
  // The escaped quote in "t\"2" checks that identities round-trip through their stored text
  // unchanged.
  ASSERT_TRUE(log->record_codex_rollback(1, {"t1", "t\"2"}, {}));
  auto again = log->record_codex_rollback(2, {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed to record pending Codex rollback");
  EXPECT_EQ(log->pending_codex_rollback().value(),
            (PendingCodexRollback{1, {"t1", "t\"2"}, {}}));
  // An empty after list is stored as the JSON text "[]".
  EXPECT_EQ(scalar(*log, "SELECT after_turn_ids FROM codex_pending_rollback"), "[]");
  auto receiver = log->subscribe();
  append_all(*log, {user("c")});
  // Drains the notification for user("c"), so the next receive can only be the completed rollback.
  ASSERT_TRUE(receiver.try_recv().has_value());
  auto done = log->complete_codex_rollback();
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(done.value().seq, 4);
  EXPECT_FALSE(done.value().stream);
  EXPECT_EQ(done.value().payload, rollback(1));
  auto sent = receiver.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(**sent, done.value());
  auto twice = log->complete_codex_rollback();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no pending Codex rollback to complete");
  EXPECT_TRUE(receiver.try_recv().is_empty());
  // Clearing with nothing pending still succeeds.
  EXPECT_TRUE(log->clear_pending_codex_rollback());
}

// Each case writes raw list text straight into the singleton row, so the read has to parse it. The
// error names the first list found corrupt. In the first case "[1]" is rejected even though it is
// valid JSON. In the second case the padded before text parses, and the after text fails on its
// trailing characters.
TEST_F(RecordsTest, CorruptCodexLists) {
  auto log = open();
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* message;
  };
  const Case cases[] = {
      {"both corrupt", "[1]", "{", "corrupt pending Codex rollback before-turn identities"},
      {"after corrupt", " [\"a\"] ", "[\"a\"] x", "corrupt pending Codex rollback after-turn identities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting first keeps the singleton check from rejecting the second case's insert.
    exec(*log, "DELETE FROM codex_pending_rollback; INSERT INTO codex_pending_rollback VALUES (1, 3, '" +
                   std::string(c.before) + "', '" + c.after + "')");
    auto read = log->pending_codex_rollback();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// Unlike the Codex intent, a second rewind record replaces the first instead of failing.
// Completion turns the pending to_seq of 5 and the given anchor into a rollback event, then clears
// the row.
TEST_F(RecordsTest, ClaudeRewindReplacesAndCompletesWithAnchor) {
  auto log = open();
  ASSERT_TRUE(log->clear_pending_claude_rewind());
  ASSERT_TRUE(log->record_claude_rewind(3, 100));
  ASSERT_TRUE(log->record_claude_rewind(5, 200));
  EXPECT_EQ(log->pending_claude_rewind().value(), (PendingClaudeRewind{5, 200}));
  auto done = log->complete_claude_rewind("anchor-uuid");
  ASSERT_TRUE(done);
  EXPECT_EQ(done.value().payload,
            EventPayload(EventPayload::Rollback{.to_seq = 5, .claude_anchor = "anchor-uuid"}));
  EXPECT_FALSE(log->pending_claude_rewind().value());
  EXPECT_EQ(scalar(*log, "SELECT event_type FROM events"), "rollback");
}

TEST_F(RecordsTest, CompletionWaitsOutACommitOnAnotherConnection) {
  // Another connection holds the write lock when the completion starts and
  // commits a moment later. A completion that read first and wrote second in
  // a deferred transaction would fail at once with "database is locked".
  auto log = open();
  // Gives the completion a pending rewind to complete.
  ASSERT_TRUE(log->record_claude_rewind(0, 0));
  auto other = open();
  auto connection = other->pool().acquire();
  ASSERT_TRUE(connection);
  // An immediate transaction takes the write lock at begin, so the other connection holds it
  // before the completion starts.
  auto writer = support::db::Transaction::begin(*connection.value(), support::db::Begin::immediate);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*connection.value())
                  .execute("INSERT INTO events (event_type, payload, created_at) VALUES "
                           "('interrupted', '{\"type\":\"interrupted\"}', 'x')"));
  // The completion runs on its own thread so it can block on the lock while this thread commits.
  auto completion = std::async(std::launch::async, [&] { return log->complete_claude_rewind(std::nullopt); });
  // The pause lets the completion reach the lock before the commit releases it.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(writer.value().commit());
  auto done = completion.get();
  ASSERT_TRUE(done) << done.error().full();
  // Seq 2 because the other connection's interrupted event took seq 1, so the completion appended
  // after that commit.
  EXPECT_EQ(done.value().seq, 2);
}

// The import cursor is one row. Offset and tip can be set together or one at a time. Offset 0 with
// no tip compares equal to a default ImportState.
TEST_F(RecordsTest, ImportCursorAndIdentities) {
  auto log = open();
  EXPECT_EQ(log->import_state().value(), ImportState{});
  ASSERT_TRUE(log->set_import_state(4096, "u1"));
  EXPECT_EQ(log->import_state().value(), (ImportState{4096, "u1"}));
  ASSERT_TRUE(log->set_import_offset(0));
  EXPECT_EQ(log->import_state().value(), (ImportState{0, "u1"}));
  ASSERT_TRUE(log->set_import_tip(std::nullopt));
  EXPECT_EQ(log->import_state().value(), ImportState{});
  // The setters update the single row and never add a second.
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM import_state"), "1");

  append_all(*log, {user("a"), user("b"), user("c"), user("d"), assistant_text("m", "text")});
  // "x" maps to seq 99, which has no event, so mapping does not require the seq to exist.
  for (auto [uuid, seq] : {std::pair{"u1", 4}, {"u2", 4}, {"u3", 5}, {"x", 99}}) {
    ASSERT_TRUE(log->map_jsonl_uuid(uuid, seq));
  }
  // Of the mapped seqs only 4 is a user message. Seq 5 is assistant text and seq 99 has no event.
  // When two uuids share seq 4, the one whose row comes first is reported.
  EXPECT_EQ(log->user_message_jsonl_uuids().value(), (std::map<std::int64_t, std::string>{{4, "u1"}}));
  ASSERT_TRUE(log->map_jsonl_uuid("u1", 4));  // moves its row last
  EXPECT_EQ(log->user_message_jsonl_uuids().value(), (std::map<std::int64_t, std::string>{{4, "u2"}}));
  EXPECT_EQ(log->seq_for_jsonl_uuid("x").value(), 99);
  EXPECT_FALSE(log->seq_for_jsonl_uuid("never").value());
  // jsonl_mappings lists rows in that same order, so the remapped u1 is now last.
  EXPECT_EQ(log->jsonl_mappings().value().back(), (std::pair<std::string, std::int64_t>{"u1", 4}));
}

TEST_F(RecordsTest, CursorWritersOfOneValueKeepTheOther) {
  // The watcher moves the offset while the importer sets the tip; neither
  // may undo the other's last write.
  auto log = open();
  std::thread offsets([&] {
    for (int i = 1; i <= 200; ++i) ASSERT_TRUE(log->set_import_offset(i));
  });
  std::thread tips([&] {
    for (int i = 1; i <= 200; ++i) ASSERT_TRUE(log->set_import_tip("tip-" + std::to_string(i)));
  });
  offsets.join();
  tips.join();
  // Both threads end on their 200th write, so each field must hold its own writer's final value.
  EXPECT_EQ(log->import_state().value(), (ImportState{200, "tip-200"}));
}

// Events are seq 1 tool result t, 2 user "x", 3 tool result t, 4 user block content, 5 media, 6
// user with uploads. The tool lookup returns the newest match, 3, and user messages match on exact
// content. Blobs are collected from media and uploads, with "A" counted once. events_from(5)
// returns seqs 5 and 6.
TEST_F(RecordsTest, QueriesFindNewestAndDecodeRows) {
  auto log = open();
  append_all(*log, {tool_result("t"), user("x"), tool_result("t"),
                    EventPayload::UserMessage{.content = nlohmann::json::array({text_block("hi")}), .author = "a"},
                    EventPayload::Media{.tool_use_id = "t", .blob = "A", .mime = "m"},
                    EventPayload::UserMessage{.content = "y", .uploads = {{.blob = "A"}, {.blob = "B"}}}});
  EXPECT_EQ(log->find_tool_result("t").value(), 3);
  EXPECT_FALSE(log->find_tool_result("none").value());
  EXPECT_EQ(log->find_user_message(nlohmann::json::array({text_block("hi")})).value(), 4);
  EXPECT_EQ(log->find_user_message("x").value(), 2);
  EXPECT_FALSE(log->find_user_message(nullptr).value());
  EXPECT_TRUE(log->has_user_message(2).value());
  EXPECT_FALSE(log->has_user_message(3).value());   // a tool result
  EXPECT_FALSE(log->has_user_message(99).value());  // no event
  EXPECT_EQ(log->referenced_blobs().value(), (std::unordered_set<std::string>{"A", "B"}));
  EXPECT_FALSE(log->latest_session_init().value());
  EXPECT_EQ(log->events_from(5).value().size(), 2u);

  // Appending a character makes seq 2's payload invalid JSON. The whole read then fails instead of
  // skipping the row, and the full error carries the parser's detail.
  exec(*log, "UPDATE events SET payload = payload || 'x' WHERE seq = 2");
  auto corrupt = log->events_from(1);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupt payload json");
  EXPECT_NE(corrupt.error().full().find("trailing characters"), std::string::npos);
}

TEST(SessionStoreTest, ListingAndOpeningByAnyNameForm) {
  TempDir dir;
  SessionStore store(dir.path() / "root");
  EXPECT_TRUE(store.list_sessions().value().empty());
  const std::string id = kSessionId.to_string();
  const auto canonical = dir.path() / "root" / (id + ".db");
  // With no root directory yet, db_path falls back to the canonical lower-case name.
  EXPECT_EQ(store.db_path(kSessionId).value(), canonical) << "a missing root holds no other name";
  EXPECT_EQ(store.uploads_dir(kSessionId), dir.path() / "root" / "uploads" / id);

  std::filesystem::create_directories(store.root() / "blobs");
  std::filesystem::create_directories(store.root() / "uploads");
  std::string upper = id;
  // An upper-case spelling of the id checks that name matching ignores case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& name : {"catalog.db", "notes.DB", "x.db"}) std::ofstream(store.root() / name) << "";
  std::ofstream(store.root() / (upper + ".DB")) << "";
  EXPECT_EQ(store.db_path(kSessionId).value(), canonical) << "no entry reads as this id yet";
  {
    auto created = store::connect_and_migrate(kSessionId, store.root() / (upper + ".db"));
    ASSERT_TRUE(created);
    ASSERT_TRUE(created.value()->append(std::nullopt, user("kept")));
  }
  std::filesystem::create_directory(store.root() / ("{" + id + "}.db"));
  auto listed = store.list_sessions();
  ASSERT_TRUE(listed);
  // Two entries parse as this id, and listing reports each one without removing the duplicate.
  EXPECT_EQ(listed.value(), (std::vector<support::Uuid>{kSessionId, kSessionId}));

  // The path of the session's database is the upper-case file, for opening
  // as for anything else done to it, rather than a second, empty database
  // beside it.
  EXPECT_EQ(store.db_path(kSessionId).value(), store.root() / (upper + ".db"));
  auto log = store.open(kSessionId);
  ASSERT_TRUE(log) << log.error().full();
  // Head seq 1 shows the open reached the database holding the "kept" event.
  EXPECT_EQ(log.value()->head_seq().value(), 1);
  EXPECT_FALSE(std::filesystem::exists(canonical));

  // Once the canonical name exists, it is the one.
  ASSERT_TRUE(store::connect_and_migrate(kSessionId, canonical));
  EXPECT_EQ(store.db_path(kSessionId).value(), canonical);

  // parse_any accepts the urn form and the hyphen-free form, but rejects an unbalanced brace.
  EXPECT_EQ(support::Uuid::parse_any("urn:uuid:" + id).value(), kSessionId);
  std::string simple = id;
  std::erase(simple, '-');
  EXPECT_EQ(support::Uuid::parse_any(simple).value(), kSessionId);
  EXPECT_FALSE(support::Uuid::parse_any("{" + id));
}

// Keeps this process from opening any new descriptor for one scope.
class NoFreeDescriptors {
 public:
  // Finds the lowest free descriptor by opening and closing /dev/null. It then lowers the soft
  // limit to that number, so every further open fails with "Too many open files".
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    struct rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  // Restores the limits saved at construction.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

// db_path and open both run while no descriptor can be opened. Each must fail with the listing
// error instead of treating the unreadable root as empty. Nothing may be created in the root.
TEST(SessionStoreTest, AStoreThatCannotBeReadFailsTheOpenInsteadOfStartingAnEmptyLog) {
  TempDir dir;
  SessionStore store(dir.path() / "root");
  std::filesystem::create_directories(store.root());
  // The results start as failures so they can be assigned inside the limited scope and checked
  // after it.
  support::Result<std::filesystem::path> path = support::failure("not run");
  support::Result<std::shared_ptr<SessionLog>> log = support::failure("not run");
  {
    NoFreeDescriptors exhausted;
    path = store.db_path(kSessionId);
    log = store.open(kSessionId);
  }
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().full(), "cannot read the session store: Too many open files");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().full(), "failed to open session " + kSessionId.to_string() +
                                    ": cannot read the session store: Too many open files");
  EXPECT_TRUE(std::filesystem::is_empty(store.root()));
}

// The first open creates the root and syncs its parent, then syncs the root once the database file
// exists. Reopening syncs nothing. A second session syncs only the root, since the root already
// exists.
TEST(SessionStoreTest, ANewDatabaseAndItsRootAreSyncedIntoTheirFolders) {
  TempDir dir;
  support::testing::RecordingSync sync;
  SessionStore store(dir.path() / "root", support::real_clock(), sync);
  const auto name = kSessionId.to_string() + ".db";
  ASSERT_TRUE(store.open(kSessionId));
  auto synced = sync.synced();
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].path, dir.path());
  EXPECT_EQ(synced[0].entries.count("root"), 1u);
  EXPECT_EQ(synced[1].path, store.root());
  EXPECT_EQ(synced[1].entries.count(name), 1u) << "synced before the database was made";

  ASSERT_TRUE(store.open(kSessionId));
  EXPECT_EQ(sync.synced().size(), 2u) << "nothing new to sync";
  auto other = support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c").value();
  ASSERT_TRUE(store.open(other));
  EXPECT_EQ(sync.directories(), (std::vector<std::filesystem::path>{dir.path(), store.root(), store.root()}));
}

}  // namespace
}  // namespace session_log::testing
