/*
 * Drives reap_sessions over a table of fake sessions and checks its report, how many sessions it
 * asked and how many catalog-read warnings it logged. Each case turns its FakeSession list into
 * ReapSession entries whose liveness probe and ask coroutine capture a copy of the fake, while the
 * catalog read looks the same fake up by id in a map. The sweep runs as one coroutine on a fresh
 * io_context, so every case starts with zero asks and an empty log capture.
 */
#include "session-engine/engine/idle_reap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "support/tests/log_capture.hpp"
#include "support/tests/run_bounded.hpp"

namespace {

using session_engine::engine::ReapReport;
using session_engine::engine::ReapSession;
namespace harness = session_engine::harness;

struct FakeSession {
  bool alive = true;
  // The catalog row: its keep_alive, none without a row, or a read failure.
  std::optional<bool> keep_alive = false;
  // The read below checks this before keep_alive, so a failing read hides whatever the row would
  // have held.
  bool row_read_fails = false;
  // The answer to the ask, or a delivery failure.
  std::optional<harness::ReapOutcome> answer = harness::ReapOutcome{harness::Reaped{}};
};

// Two decimal digits, 10 plus n, fill the last group, so indexes 0 to 89 give distinct ids.
support::Uuid id_of(int n) {
  return support::Uuid::parse("00000000-0000-7000-8000-0000000000" + std::to_string(10 + n)).value();
}

TEST(ReapSessions, CountsByAnswerAndSkipsWhatItMustNotAsk) {
  struct Case {
    const char* name;
    std::vector<FakeSession> sessions;
    ReapReport want;
    int asks;
    int warnings;
  };
  const harness::ReapOutcome held{harness::Held{"recently active"}};
  const harness::ReapOutcome none{harness::NotRunning{}};
  // In the pinned case the first session has keep_alive true and is counted without an ask, while
  // the second is asked and reaped, which gives reaped 1, pinned 1 and one ask.
  const Case cases[] = {
      {"no sessions", {}, {}, 0, 0},
      {"idle ones reaped", {{}, {}}, {.reaped = 2}, 2, 0},
      {"no process: skipped unasked, uncounted", {{.alive = false}}, {}, 0, 0},
      {"pinned: counted, never asked", {{.keep_alive = true}, {}}, {.reaped = 1, .pinned = 1}, 1, 0},
      {"missing row counts as unpinned", {{.keep_alive = std::nullopt}}, {.reaped = 1}, 1, 0},
      {"catalog read failing: warned and skipped", {{.row_read_fails = true}, {}}, {.reaped = 1}, 1, 1},
      {"held and no-process answers", {{.answer = held}, {.answer = none}}, {.held = 1}, 2, 0},
      {"a failing ask counts nothing", {{.answer = std::nullopt}, {.answer = std::nullopt}}, {}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::testing::LogCapture log("info");
    std::map<support::Uuid, FakeSession> by_id;
    std::vector<ReapSession> sessions;
    int asks = 0;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      const FakeSession fake = c.sessions[i];
      const support::Uuid id = id_of(static_cast<int>(i));
      by_id[id] = fake;
      sessions.push_back(ReapSession{
          id, [fake] { return fake.alive; },
          [fake, &asks]() -> boost::asio::awaitable<support::Result<harness::ReapOutcome>> {
            // Counted before the answer is chosen, so failing asks still count, as the last case's
            // two asks with an empty report show.
            ++asks;
            if (!fake.answer) co_return support::failure("session harness actor stopped");
            co_return *fake.answer;
          }});
    }
    auto read = [&by_id](const support::Uuid& id) -> boost::asio::awaitable<support::Result<std::optional<bool>>> {
      const FakeSession& fake = by_id.at(id);
      if (fake.row_read_fails) co_return support::failure(support::Error("disk I/O error").context("failed to read session"));
      co_return fake.keep_alive;
    };
    boost::asio::io_context io;
    ReapReport report;
    // Named, so that the coroutine's captures outlive the statement.
    auto body = [&]() -> boost::asio::awaitable<void> {
      auto sweeping = session_engine::engine::reap_sessions(std::move(sessions), read);
      report = co_await std::move(sweeping);
    };
    support::testing::spawn_checked(io, body());
    support::testing::run_bounded(io, 1);
    EXPECT_EQ(report, c.want);
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(log.lines_with("skipping reap check; catalog read failed"), static_cast<std::size_t>(c.warnings));
    if (c.warnings > 0) {
      EXPECT_EQ(log.lines_with("failed to read session: disk I/O error"), 1u) << log.text();
    }
  }
}

}  // namespace
