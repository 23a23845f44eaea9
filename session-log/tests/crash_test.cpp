// A child appends batches in a loop and reports each committed batch through a
// pipe; it is killed with SIGKILL at a random moment after its first commit,
// several times over. Every batch it reported must be there, whole, and the
// file must be intact.
#include "session-log/tests/store_fixture.hpp"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace session_log::testing {
namespace {

constexpr int kBatchSize = 5;

std::string scalar_of(SessionLog& log, const std::string& sql) {
  auto connection = log.pool().acquire();
  if (!connection) return connection.error().full();
  auto statement = (*connection.value()).prepare_uncached(sql);
  if (!statement) return statement.error().full();
  auto row = statement.value().step();
  return row && row.value() ? std::string(statement.value().text(0)) : std::string();
}

// The child's first report, waiting up to a minute for it: each round kills
// the child only once it has committed, however slow the machine is.
std::optional<std::int64_t> first_report(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 60'000) != 1) return std::nullopt;
  std::int64_t last = 0;
  if (read(fd, &last, sizeof last) != sizeof last) return std::nullopt;
  return last;
}

[[noreturn]] void append_forever(const std::filesystem::path& path, int report_fd) {
  auto log = store::connect_and_migrate(kSessionId, path);
  if (!log) _exit(2);
  for (int i = 0;; ++i) {
    std::vector<PendingEvent> batch;
    for (int j = 0; j < kBatchSize; ++j) batch.push_back({std::nullopt, user(std::to_string(i))});
    auto stored = log.value()->append_events(std::move(batch), "batch-" + std::to_string(getpid()) + "-" + std::to_string(i));
    if (!stored) _exit(3);
    const std::int64_t last = stored.value().back().seq;
    if (write(report_fd, &last, sizeof last) != sizeof last) _exit(4);
  }
}

TEST(CrashSafety, KilledAppenderLosesNoReportedBatch) {
  TempDir dir;
  const auto path = dir.path() / "log.db";
  const std::uint32_t seed = test_seed();
  SCOPED_TRACE("kill times from DZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::int64_t reported = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      append_forever(path, fds[1]);
    }
    close(fds[1]);
    const auto first = first_report(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << status;
    ASSERT_TRUE(first) << "the child never committed";
    EXPECT_GT(*first, reported);
    reported = *first;
    std::int64_t last = 0;
    while (read(fds[0], &last, sizeof last) == sizeof last) {
      EXPECT_GT(last, reported);
      reported = last;
    }
    close(fds[0]);

    auto log = store::connect_and_migrate(kSessionId, path);
    ASSERT_TRUE(log) << log.error().full();
    EXPECT_EQ(scalar_of(*log.value(), "PRAGMA integrity_check"), "ok");
    const auto head = log.value()->head_seq();
    ASSERT_TRUE(head);
    EXPECT_GE(head.value(), reported) << "a reported batch is missing";
    EXPECT_EQ(head.value() % kBatchSize, 0) << "a batch was stored in part";
    EXPECT_EQ(scalar_of(*log.value(), "SELECT count(*) FROM jsonl_map"),
              std::to_string(head.value() / kBatchSize));
  }
}

}  // namespace
}  // namespace session_log::testing
