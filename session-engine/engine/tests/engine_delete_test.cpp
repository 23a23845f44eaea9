// Deleting a session while its log is still being read, and creating a new
// session under the same id at once: the old files go, the new ones stay.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-log/session_db.hpp"
#include "session-log/store.hpp"

namespace engine_delete_test {
namespace {

using boost::asio::awaitable;
using engine_test::Driver;
using engine_test::HandlePtr;
namespace engine = session_engine::engine;

class EngineDelete : public engine_test::EngineFixture {};

// The files under `dir` that this process holds open although they were
// deleted.
std::vector<std::string> deleted_files_held(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  const std::string prefix = std::filesystem::weakly_canonical(dir).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with(prefix) && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

awaitable<void> pause(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

awaitable<void> delete_in_background(engine::Engine& engine, support::Uuid id,
                                     std::atomic<int>& outcome) {
  auto deleted = co_await engine.delete_session(id);
  outcome = deleted && deleted.value() ? 1 : 2;
}

support::Result<void> append_inits(session_log::SessionLog& log, int count) {
  for (int i = 0; i < count; ++i) {
    session_log::EventPayload::SessionInit init{"thread", "model-" + std::to_string(i), "/", {}};
    TRY(log.append(std::nullopt, init));
  }
  return support::success();
}

// A delete that starts while a reader holds a connection of the session's
// log (of an open session, or of one closed while the reader still holds
// its log), followed at once by a create under the same id. The delete
// removes the files only once the reader's connection has closed, so the
// old log's last close never meets the new session's files of the same
// names: the new log keeps its write-ahead log and every event written to
// it, and no descriptor is left on a deleted file.
TEST_F(EngineDelete, ADeleteRacingAReaderNeverTouchesTheFilesOfTheNextSessionOfThatId) {
  run_engine(
      [&](engine::Engine& engine) -> awaitable<void> {
        for (int round = 0; round < 24; ++round) {
          const auto id = support::new_uuid_v7();
          const auto db = engine.store_root() / (id.to_string() + ".db");
          HandlePtr old_session;
          {
            AWAIT_INTO(opened, engine.open_session(id, work_dir(), claude::ClaudeOptions{},
                                                   std::nullopt, Driver::claude));
            CO_ASSERT_TRUE(opened.has_value());
            old_session = opened.value();
          }
          CO_ASSERT_TRUE(append_inits(*old_session->log(), 2).has_value());
          if (round % 2 == 1) co_await engine.close_session(id);

          // A history read: it holds the log and one connection of it for a
          // while, on a thread of its own.
          auto held = old_session->log()->pool().acquire();
          CO_ASSERT_TRUE(held.has_value());
          const auto hold = std::chrono::milliseconds(5 + (round % 4) * 5);
          std::thread reader(
              [log = old_session->log(),
               connection = std::make_shared<support::db::PooledConnection>(
                   std::move(held).value()),
               hold]() mutable {
                std::this_thread::sleep_for(hold);
                connection.reset();
                log.reset();
              });
          old_session.reset();

          std::atomic<int> deleted = 0;
          boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                delete_in_background(engine, id, deleted), boost::asio::detached);
          // Once the delete holds the session, a look-up finds nothing and a
          // create is refused as a conflict until the delete is over.
          while ((co_await engine.lookup_open(id)).has_value()) co_await pause(std::chrono::milliseconds(1));
          HandlePtr next;
          while (!next) {
            AWAIT_INTO(created, engine.open_session(id, work_dir(), claude::ClaudeOptions{},
                                                    std::nullopt, Driver::claude));
            if (created) {
              next = created.value();
              break;
            }
            EXPECT_EQ(created.error().full(), "session " + id.to_string() + " is being closed")
                << "round " << round;
            EXPECT_EQ(created.error().kind(), support::ErrorKind::conflict);
            co_await pause(std::chrono::milliseconds(1));
          }
          // The delete lets go of the id as it ends, and its caller hears of
          // that a moment later, on any thread: wait for the word itself.
          for (int i = 0; i < 30'000 && deleted.load() == 0; ++i) co_await pause(std::chrono::milliseconds(1));
          EXPECT_EQ(deleted.load(), 1) << "round " << round << ": the delete did not end with success";
          // The delete ended only once the reader's connection had closed:
          // nothing of the old log is held open, deleted.
          EXPECT_EQ(deleted_files_held(engine.store_root()), std::vector<std::string>{})
              << "round " << round;
          CO_ASSERT_TRUE(append_inits(*next->log(), 3).has_value());
          reader.join();
          CO_ASSERT_TRUE(append_inits(*next->log(), 3).has_value());

          // (No SCOPED_TRACE: this coroutine may move between threads.)
          EXPECT_TRUE(std::filesystem::exists(db.string() + "-wal")) << "round " << round;
          EXPECT_EQ(deleted_files_held(engine.store_root()), std::vector<std::string>{})
              << "round " << round;
          // A reader of its own sees every event of the new session.
          auto fresh = session_log::SessionStore(engine.store_root()).open(id);
          EXPECT_TRUE(fresh.has_value()) << fresh.error().full();
          CO_ASSERT_TRUE(fresh.has_value());
          auto events = fresh.value()->events_from(1);
          EXPECT_TRUE(events.has_value()) << "round " << round << ": " << events.error().full();
          CO_ASSERT_TRUE(events.has_value());
          EXPECT_EQ(events.value().size(), 6u) << "round " << round;
          fresh.value().reset();

          auto done = co_await engine.delete_session(id);
          CO_ASSERT_TRUE(done.has_value());
          EXPECT_TRUE(done.value());
          next.reset();
        }
        EXPECT_EQ(deleted_files_held(engine.store_root()), std::vector<std::string>{});
      },
      {}, 3);
}

// A delete whose catalog part fails leaves the session closed with every row
// and file, and the session opens again from them.
TEST_F(EngineDelete, AFailedDeleteLeavesRowsAndFilesAndTheSessionClosed) {
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    const auto id = support::new_uuid_v7();
    const auto db = engine.store_root() / (id.to_string() + ".db");
    {
      AWAIT_INTO(opened, engine.open_session(id, work_dir(), claude::ClaudeOptions{}, std::nullopt,
                                             Driver::claude));
      CO_ASSERT_TRUE(opened.has_value());
      CO_ASSERT_TRUE(append_inits(*opened.value()->log(), 2).has_value());
    }
    {
      auto connection = engine.catalog()->pool().acquire();
      CO_ASSERT_TRUE(connection.has_value());
      CO_ASSERT_TRUE(connection.value()
                         ->execute("CREATE TRIGGER refuse_session_delete BEFORE DELETE ON sessions "
                                   "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                         .has_value());
    }
    auto refused = co_await engine.delete_session(id);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message(), "failed to delete session");
    EXPECT_FALSE((co_await engine.lookup_open(id)).has_value());
    EXPECT_EQ(engine.open_count(), 0u);
    EXPECT_TRUE(row(engine, id).has_value());
    EXPECT_TRUE(std::filesystem::exists(db));

    AWAIT_INTO(attached, engine.attach(id, claude::ClaudeOptions{}));
    CO_ASSERT_TRUE(attached.has_value() && attached.value().has_value());
    auto events = (*attached.value())->log()->events_from(1);
    CO_ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events.value().size(), 2u);
  });
}

}  // namespace
}  // namespace engine_delete_test
