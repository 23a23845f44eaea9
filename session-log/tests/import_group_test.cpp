// Several appends, lookups, identity rows and marks in one transaction, on
// one connection pinned to the importing thread.
#include "session-log/import_group.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "session-log/tests/sync_counting_vfs.hpp"

#include <thread>

namespace session_log::testing {
namespace {

class ImportGroupTest : public StoreTest {
 protected:
  void SetUp() override { log_ = open(); }

  // What another thread sees: a connection of its own, committed rows only.
  std::string count_elsewhere(const std::string& table) {
    std::string count;
    std::thread([&] { count = scalar(*log_, "SELECT count(*) FROM " + table); }).join();
    return count;
  }

  std::shared_ptr<SessionLog> log_;
};

TEST_F(ImportGroupTest, WritesInsideAreSeenInsideAndSentOnlyOnceCommitted) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    log_ = store::connect_and_migrate(kSessionId, dir_.path() / (commit ? "committed.db" : "dropped.db")).value();
    const std::string before = scalar(*log_, "SELECT count(*) FROM events");
    auto receiver = log_->subscribe();
    {
      auto group = ImportGroup::begin(*log_);
      ASSERT_TRUE(group) << group.error().full();
      auto first = log_->append_mapped(EventBatch{pending({user("a")}), std::nullopt, std::nullopt}, {"r1"});
      ASSERT_TRUE(first) << first.error().full();
      ASSERT_TRUE(log_->set_import_mark("r1", ImportMark{"r1", first.value().back().seq}));
      // The group's own lookups see its writes; others do not, and nothing is sent.
      EXPECT_EQ(log_->seq_for_jsonl_uuid("r1").value(), first.value().back().seq);
      EXPECT_EQ(log_->import_mark("r1").value(), (ImportMark{"r1", first.value().back().seq}));
      ASSERT_TRUE(log_->append(std::nullopt, user("b")));
      EXPECT_EQ(count_elsewhere("events"), before);
      EXPECT_EQ(count_elsewhere("import_marks"), "0");
      EXPECT_TRUE(receiver.try_recv().is_empty());
      if (commit) {
        ASSERT_TRUE(group.value()->commit(GroupSync::full));
      }
    }
    const int sent = [&] {
      int n = 0;
      while (receiver.try_recv().has_value()) ++n;
      return n;
    }();
    EXPECT_EQ(sent, commit ? 2 : 0);
    EXPECT_EQ(count_elsewhere("events"), std::to_string(std::stoi(before) + (commit ? 2 : 0)));
    EXPECT_EQ(count_elsewhere("jsonl_map"), commit ? "1" : "0");
    // Once the group is over, appends commit on their own again.
    ASSERT_TRUE(log_->append(std::nullopt, user("after")));
    EXPECT_EQ(count_elsewhere("events"), std::to_string(std::stoi(before) + (commit ? 3 : 1)));
  }
}

// A rollback inside a group that is then dropped must not stay in the
// handle's effective index: its seq is handed out again.
TEST_F(ImportGroupTest, ADroppedGroupLeavesTheEffectiveIndexAsItWas) {
  ASSERT_EQ(append_all(*log_, {user("a"), user("b")}), 2);
  {
    auto group = ImportGroup::begin(*log_).value();
    ASSERT_TRUE(log_->append(std::nullopt, rollback(1)));
    EXPECT_FALSE(log_->effective_ranges().value().contains(2)) << "the group sees its own rollback";
  }
  ASSERT_TRUE(log_->append(std::nullopt, user("c")));
  const auto index = log_->effective_ranges().value();
  EXPECT_TRUE(index.contains(2));
  EXPECT_TRUE(index.contains(3));
}

// Groups commit without syncing the WAL; a `full` commit syncs it once, and
// so makes the groups before it durable. Either way the connection's own
// level holds again afterwards, for the appends that follow.
TEST_F(ImportGroupTest, OnlyAFullCommitWaitsForTheDisk) {
  SyncCountingVfs vfs;
  log_ = store::connect_and_migrate(kSessionId, dir_.path() / "counted.db").value();
  (void)vfs.take_wal_syncs();  // the migrations'
  ASSERT_TRUE(log_->append(std::nullopt, user("before")));
  EXPECT_EQ(vfs.take_wal_syncs(), 1) << "a plain append syncs its commit";

  for (const char* text : {"first", "second"}) {
    auto group = ImportGroup::begin(*log_).value();
    ASSERT_TRUE(log_->append(std::nullopt, user(text)));
    ASSERT_TRUE(group->commit(GroupSync::deferred));
  }
  EXPECT_EQ(vfs.take_wal_syncs(), 0);
  {
    auto dropped = ImportGroup::begin(*log_).value();
    ASSERT_TRUE(log_->append(std::nullopt, user("dropped")));
  }
  EXPECT_EQ(vfs.take_wal_syncs(), 0);
  auto last = ImportGroup::begin(*log_).value();
  ASSERT_TRUE(log_->append(std::nullopt, user("last")));
  ASSERT_TRUE(last->commit(GroupSync::full));
  EXPECT_EQ(vfs.take_wal_syncs(), 1);
  last.reset();

  ASSERT_TRUE(log_->append(std::nullopt, user("after")));
  EXPECT_EQ(vfs.take_wal_syncs(), 1) << "the connection's own level is back";
  EXPECT_EQ(scalar(*log_, "PRAGMA synchronous"), "2");
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM events"), "5");
  log_.reset();  // its files go through the VFS, which ends with this test
}

}  // namespace
}  // namespace session_log::testing
