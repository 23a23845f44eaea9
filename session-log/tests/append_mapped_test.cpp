// Appending events together with the transcript identities that name them.
#include "session-log/tests/store_fixture.hpp"

namespace session_log::testing {
namespace {

class AppendMappedTest : public StoreTest {};


TEST_F(AppendMappedTest, EveryIdentityNamesTheLastEventOfItsBatch) {
  auto log = open();
  ASSERT_EQ(append_all(*log, {user("a"), user("b")}), 2);
  auto receiver = log->subscribe();
  auto stored = log->append_mapped(
      EventBatch{pending({rollback(1), user("c")}), "own", "2025-06-01T12:00:00Z"},
      {"rec-1", "source-1"});
  ASSERT_TRUE(stored) << stored.error().full();
  ASSERT_EQ(stored.value().size(), 2u);
  EXPECT_EQ(stored.value()[1].seq, 4);
  EXPECT_EQ(stored.value()[1].created_at, "2025-06-01T12:00:00+00:00");
  for (const char* identity : {"own", "rec-1", "source-1"}) {
    SCOPED_TRACE(identity);
    EXPECT_EQ(log->seq_for_jsonl_uuid(identity).value(), 4);
  }
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM jsonl_map"), "3");
  // The events reach subscribers once each, after the commit.
  for (std::int64_t seq : {3, 4}) {
    auto event = receiver.try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)->seq, seq);
  }
  EXPECT_TRUE(receiver.try_recv().is_empty());

  // A later append under an identity takes its row over.
  ASSERT_TRUE(log->append_mapped(EventBatch{pending({interrupted()})}, {"source-1"}));
  EXPECT_EQ(log->seq_for_jsonl_uuid("source-1").value(), 5);
  EXPECT_EQ(log->seq_for_jsonl_uuid("rec-1").value(), 4);
}

// A refused mapping row takes its event down with it: a crash or an error can
// never leave an event behind that no identity names.
TEST_F(AppendMappedTest, RefusedMappingStoresNoEvent) {
  auto log = open();
  exec(*log,
       "CREATE TRIGGER refuse BEFORE INSERT ON jsonl_map WHEN NEW.uuid = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_EQ(append_all(*log, {user("a")}), 1);
  auto receiver = log->subscribe();
  auto failed = log->append_mapped(EventBatch{pending({user("b")})}, {"good", "bad"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to record jsonl uuid mapping");
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM events"), "1");
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM jsonl_map"), "0");
  EXPECT_TRUE(receiver.try_recv().is_empty());

  auto retried = log->append_mapped(EventBatch{pending({user("b")})}, {"good"});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried.value().back().seq, 2);
}

TEST_F(AppendMappedTest, IdentitiesWithoutAnEventAreRefused) {
  auto log = open();
  auto refused = log->append_mapped(EventBatch{}, {"rec"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot map a jsonl identity without an event");
  EXPECT_EQ(scalar(*log, "SELECT count(*) FROM jsonl_map"), "0");
  auto nothing = log->append_mapped(EventBatch{}, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing.value().empty());
}

}  // namespace
}  // namespace session_log::testing
