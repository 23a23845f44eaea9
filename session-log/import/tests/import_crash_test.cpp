// A child polls a whole session file into a new log and is killed with
// SIGKILL at a random moment; then the poll is run again to completion. The
// log must equal the one an uninterrupted poll gives, event for event (types,
// payloads, order), for a claude transcript and for a codex rollout with
// model switches. The seed of the kill times is printed with every failure;
// DZ_TEST_SEED replays it.
#include "session-log/import/poll.hpp"
#include "session-log/import/tests/session_files.hpp"
#include "session-log/store.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace session_log::import::testing {
namespace {

constexpr int kKillsPerFile = 12;
// Small groups, so that a kill finds many commits to fall between.
constexpr GroupBounds kChildBounds{.records = 3};

std::shared_ptr<SessionLog> open_log(const std::filesystem::path& path) {
  auto log = store::connect_and_migrate(session_log::testing::kSessionId, path);
  EXPECT_TRUE(log) << (log ? "" : log.error().full());
  return log ? log.value() : nullptr;
}

// Polls until the file has nothing new.
void poll_to_the_end(SessionLog& log, const std::filesystem::path& file, bool codex) {
  for (int polls = 0; polls < 4; ++polls) {
    auto summary = poll_transcript(log, file, codex, /*live=*/false);
    ASSERT_TRUE(summary) << summary.error().full();
    if (summary.value() == ImportSummary{}) return;
  }
}

TEST(ImportCrash, AKilledPollRunAgainGivesTheLogOfAnUninterruptedOne) {
  const std::uint32_t seed = session_log::testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (DZ_TEST_SEED replays it)");
  std::mt19937 random(seed);
  session_log::testing::TempDir dir;
  int round = 0;
  for (const bool codex : {false, true}) {
    SCOPED_TRACE(codex ? "codex rollout" : "claude transcript");
    const std::filesystem::path file = dir.path() / (codex ? "rollout.jsonl" : "transcript.jsonl");
    write_lines(file, codex ? codex_session(10) : claude_session(10));

    // The uninterrupted poll, timed in a child like the ones to be killed.
    const std::filesystem::path reference_path = dir.path() / (codex ? "rollout-reference.db" : "transcript-reference.db");
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = fork();
    ASSERT_GE(timed, 0);
    if (timed == 0) {
      auto log = store::connect_and_migrate(session_log::testing::kSessionId, reference_path);
      _exit(log && poll_transcript(*log.value(), file, codex, false, kChildBounds) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(timed, &status, 0), timed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole = std::chrono::steady_clock::now() - started;
    auto reference = open_log(reference_path);
    const auto expected = event_texts(*reference);
    ASSERT_GT(expected.size(), 40u);

    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    for (int kill = 0; kill < kKillsPerFile; ++kill) {
      const std::int64_t after = moment(random);
      SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(after) + " us");
      const std::filesystem::path path = dir.path() / ("log-" + std::to_string(++round) + ".db");
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto log = store::connect_and_migrate(session_log::testing::kSessionId, path);
        _exit(log && poll_transcript(*log.value(), file, codex, false, kChildBounds) ? 0 : 1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(after));
      ::kill(child, SIGKILL);
      ASSERT_EQ(waitpid(child, &status, 0), child);

      auto log = open_log(path);
      ASSERT_TRUE(log);
      poll_to_the_end(*log, file, codex);
      const auto found = event_texts(*log);
      EXPECT_TRUE(found == expected) << first_difference(expected, found);
    }
  }
}

}  // namespace
}  // namespace session_log::import::testing
