/*
 * Tests three liveness helpers: the idle sweep period derived from an idle threshold, the next
 * cron fire after a session's updated_at in local time, and revive_due_sessions acting on the cron
 * rows in the engine's catalog. CronZone pins TZ so that local-time results are fixed. CronRevival
 * writes session_crons rows straight into catalog.db, then runs revive_due_sessions under a
 * ManualClock and checks the rows, the open sessions and the log lines.
 */
#include "darezazivuv/liveness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/idle_reap.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-log/catalog/crons.hpp"
#include "support/db/connection.hpp"
#include "support/tests/log_capture.hpp"

namespace {

using namespace std::chrono;
using boost::asio::awaitable;
using support::Duration;

TEST(IdleSweepPeriod, IsAQuarterWithinFiveAndSixtySeconds) {
  struct Case {
    const char* name;
    const char* threshold;
    Duration period;
  };
  // The period is the threshold divided by four, clamped between 5 and 60 seconds. For example,
  // 100 s gives 25 s, 90.4 s gives 22.6 s, 240.5 s clamps to 60 s, and any threshold up to 20 s
  // gives 5 s. For 21 s 3 ns the quarter is 5.25 s plus 0.75 ns, and that part of a nanosecond is
  // truncated.
  const Case cases[] = {
      {"zero", "0", {5, 0}},
      {"10 s", "10s", {5, 0}},
      {"19.9 s", "19.9s", {5, 0}},
      {"20 s", "20s", {5, 0}},
      {"100 s", "100s", {25, 0}},
      {"90.4 s", "90.4s", {22, 600'000'000}},
      {"a quarter nanosecond is dropped", "21s 3ns", {5, 250'000'000}},
      {"240 s", "240s", {60, 0}},
      {"240.5 s", "240.5s", {60, 0}},
      {"30 min", "30m", {60, 0}},
      {"a thousand years", "1000y", {60, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(darezazivuv::liveness::idle_sweep_period(support::parse_duration(c.threshold).value()), c.period);
  }
}

// Central European time, rules written out (no zone database needed).
class CronZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous TZ is kept so that TearDown can restore it, or unset TZ if there was none.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    // Restores the caller's zone, then tzset makes the C library reread TZ so later tests do not
    // inherit this zone.
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Builds a UTC instant from calendar fields; every expected fire below is given in UTC.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi};
}

TEST_F(CronZone, EarliestFireIsStrictlyAfterUpdatedAt) {
  using session_log::SessionCron;
  const SessionCron every5{"c1", "*/5 * * * *", true, std::nullopt};
  const SessionCron hourly{"c2", "0 * * * *", false, "p"};
  const SessionCron broken{"c3", "every day", true, std::nullopt};
  const SessionCron never{"c4", "0 0 30 2 *", true, std::nullopt};
  // now matters only when updated_at cannot be read.
  const auto now = support::Clock::SystemTime(utc(2026, 6, 10, 8, 20));  // 10:20 local
  struct Case {
    const char* name;
    std::vector<SessionCron> crons;
    const char* updated_at;
    std::optional<sys_seconds> fire;
  };
  // The fire must be strictly after updated_at. 10:05 local at +02:00 is 08:05 UTC, itself an
  // occurrence, so the next fire is 08:10. An unparsable schedule is skipped, and one that can
  // never fire, such as the 30th of February, yields nothing. An unreadable updated_at counts from
  // now, 08:20 UTC, which gives 08:25.
  const Case cases[] = {
      {"reported at 10:02 local fires at 10:05", {every5}, "2026-06-10T08:02:00+00:00", utc(2026, 6, 10, 8, 5)},
      {"updated exactly on an occurrence", {every5}, "2026-06-10T10:05:00+02:00", utc(2026, 6, 10, 8, 10)},
      {"the earliest of several", {hourly, every5}, "2026-06-10T08:56:30.250+00:00", utc(2026, 6, 10, 9, 0)},
      {"an unparsable schedule counts for nothing", {broken, hourly}, "2026-06-10T08:02:00Z",
       utc(2026, 6, 10, 9, 0)},
      {"only unparsable or impossible schedules", {broken, never}, "2026-06-10T08:02:00Z", std::nullopt},
      {"an unreadable updated_at starts from now", {every5}, "yesterday", utc(2026, 6, 10, 8, 25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(darezazivuv::liveness::earliest_fire(c.crons, c.updated_at, now), c.fire);
  }
  // The offset is written with the time: two hours ahead in summer, one in winter.
  EXPECT_EQ(darezazivuv::liveness::local_rfc3339(utc(2026, 6, 10, 8, 5)), "2026-06-10T10:05:00+02:00");
  EXPECT_EQ(darezazivuv::liveness::local_rfc3339(utc(2026, 1, 10, 8, 5)), "2026-01-10T09:05:00+01:00");
}

class CronRevival : public engine_test::EngineFixture {
 protected:
  // Writes crons for `id` directly, with `updated_at` of our choosing.
  void put_crons(session_engine::engine::Engine& engine, const std::string& id, const std::string& schedule,
                 const std::string& updated_at) {
    // The write goes around the catalog API, so any schedule text and updated_at can be stored,
    // even a corrupt session id.
    auto db = support::db::Connection::open(support::db::ConnectionOptions::file(engine.store_root() / "catalog.db"));
    ASSERT_TRUE(db) << db.error().full();
    auto inserted = db.value().execute(
        "INSERT INTO session_crons (session_id, cron_id, schedule, recurring, prompt, updated_at) "
        "VALUES (?1, 'c1', ?2, 1, NULL, ?3)",
        id, schedule, updated_at);
    ASSERT_TRUE(inserted) << inserted.error().full();
  }
  std::size_t cron_rows(session_engine::engine::Engine& engine) {
    return session_log::catalog::list_crons(*engine.catalog()).value().size();
  }
};

TEST_F(CronRevival, AVanishedSessionLosesItsCronsOnlyOnceDue) {
  support::testing::LogCapture log("info");
  const std::string id = support::new_uuid_v7().to_string();
  run_engine([&](session_engine::engine::Engine& engine) -> awaitable<void> {
    // Every five minutes falls on the same instants in every zone: the fire
    // after 08:02 UTC is 08:05 UTC.
    put_crons(engine, id, "*/5 * * * *", "2026-06-10T08:02:00+00:00");
    const auto fire = support::Clock::SystemTime(utc(2026, 6, 10, 8, 5));
    // Not due a nanosecond before: the rows stay and nothing is logged.
    support::ManualClock early(fire - 1ns);
    AWAIT_INTO(first, darezazivuv::liveness::revive_due_sessions(engine, early));
    EXPECT_TRUE(first.has_value());
    EXPECT_EQ(cron_rows(engine), 1u);
    // Due on the dot.
    support::ManualClock on_time(fire);
    AWAIT_INTO(second, darezazivuv::liveness::revive_due_sessions(engine, on_time));
    EXPECT_TRUE(second.has_value());
    // The id names no session in the catalog, so a due cron drops its rows instead of opening a
    // session, and open_count stays zero.
    EXPECT_EQ(cron_rows(engine), 0u);
    EXPECT_EQ(engine.open_count(), 0u);
  });
  EXPECT_EQ(log.lines_with("cron session vanished from the catalog; dropping its crons"), 1u);
}

TEST_F(CronRevival, ACorruptSessionIdFailsTheTick) {
  run_engine([&](session_engine::engine::Engine& engine) -> awaitable<void> {
    // A session id that is not a UUID makes the whole tick return an error rather than skipping
    // the row.
    put_crons(engine, "not-a-uuid", "* * * * *", "2026-06-10T08:02:00+00:00");
    support::ManualClock clock(support::Clock::SystemTime(utc(2026, 6, 10, 9, 0)));
    AWAIT_INTO(tick, darezazivuv::liveness::revive_due_sessions(engine, clock));
    EXPECT_FALSE(tick.has_value());
    if (!tick) {
      EXPECT_NE(tick.error().full().find("corrupt cron session id"), std::string::npos) << tick.error().full();
    }
  });
}

TEST_F(CronRevival, AReapedSessionIsRevivedThroughItsOwnHandle) {
  support::testing::LogCapture log("info");
  const auto id = support::new_uuid_v7();
  run_engine([&](session_engine::engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(id, work_dir(), claude::ClaudeOptions{}, std::nullopt,
                                           session_engine::engine::Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    auto handle = opened.value();
    // ensure_started launches the process, so the handle is live before the cron becomes due.
    AWAIT_INTO(started, handle->ensure_started());
    CO_ASSERT_TRUE(started.has_value());
    CO_ASSERT_TRUE(handle->process_alive());

    // A running process is never revived, however long its fire is past.
    put_crons(engine, id.to_string(), "*/5 * * * *", "2026-06-10T08:02:00+00:00");
    support::ManualClock clock(support::Clock::SystemTime(utc(2026, 6, 10, 9, 0)));
    AWAIT_INTO(quiet, darezazivuv::liveness::revive_due_sessions(engine, clock));
    EXPECT_TRUE(quiet.has_value());
    EXPECT_EQ(log.lines_with("revived session for cron fire"), 0u);

    // A zero idle threshold reaps every idle session, here the one just started.
    AWAIT_INTO(reaped, engine.reap_idle(Duration{}));
    EXPECT_EQ(reaped.reaped, 1u);
    EXPECT_FALSE(handle->process_alive());

    // The same due cron now restarts the process through the existing handle. The engine still has
    // one open session, and lookup_open returns the very same object.
    AWAIT_INTO(tick, darezazivuv::liveness::revive_due_sessions(engine, clock));
    EXPECT_TRUE(tick.has_value());
    EXPECT_TRUE(handle->process_alive());
    EXPECT_EQ(engine.open_count(), 1u);
    AWAIT_INTO(same, engine.lookup_open(id));
    EXPECT_TRUE(same && same->get() == handle.get());
  });
  EXPECT_EQ(log.lines_with("revived session for cron fire"), 1u);
}

}  // namespace
