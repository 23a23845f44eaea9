/*
 * Runs the daemon's background loops: idle reaping, cron revival and the blob sweep. Each is a
 * detached coroutine on the given executor that alternates its work with sleep_unless_shutdown,
 * which races a timer against that loop's own shutdown receiver. Each loop holds a shared_ptr to
 * the engine, so the engine outlives every running loop. Cron revival lists all crons through the
 * blocking pool and groups them by session. A session's earliest next fire comes from
 * earliest_fire, and the session is attached and started when that fire is due and its process is
 * not alive.
 */
#include "darezazivuv/liveness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <ctime>

#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/blob_sweep.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/idle_reap.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/crons.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/time_text.hpp"

namespace darezazivuv::liveness {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constinit support::log::Logger kLivenessLog("darezazivuv::liveness");
// The blob sweep reports under the program's own target.
constinit support::log::Logger kSweepLog("darezazivuv");

// The cron gap counts from the end of a tick; the sweep period counts from a fixed start, as
// spawn_blob_sweep's `next` shows.
constexpr std::chrono::seconds kCronTickGap{15};
constexpr std::chrono::seconds kBlobSweepPeriod{3600};

// Sleeps `period`; false when the shutdown flag turned true (or its writer
// went) first.
awaitable<bool> sleep_unless_shutdown(std::chrono::nanoseconds period,
                                      support::WatchReceiver<bool>& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A flag that is already true returns false without arming a timer.
  if (shutdown.borrow()) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  auto flag = shutdown.wait_for([](bool value) { return value; });
  // operator|| finishes with whichever completes first and cancels the other; variant index 0
  // means the timer won, so the full period passed.
  auto outcome = co_await (timer.async_wait(boost::asio::use_awaitable) || std::move(flag));
  co_return outcome.index() == 0;
}

// co_spawn keeps the callable alive while its coroutine runs, which the loops' lambda captures
// depend on.
template <class Body>
void spawn_loop(boost::asio::any_io_executor executor, Body body) {
  boost::asio::co_spawn(std::move(executor), std::move(body), boost::asio::detached);
}

}  // namespace

support::Duration idle_sweep_period(support::Duration idle_after) {
  // A threshold under 20 s would give a quarter under 5 s, so those thresholds get the 5 s floor;
  // 20 s itself gives exactly 5 s.
  if (idle_after.seconds < 20) return support::Duration{5, 0};
  // A quarter, exact: the seconds' remainder goes on as quarter seconds.
  const std::uint64_t quarter_nanos =
      ((idle_after.seconds % 4) * 1'000'000'000ull + idle_after.nanoseconds) / 4;
  support::Duration quarter{idle_after.seconds / 4, static_cast<std::uint32_t>(quarter_nanos)};
  const support::Duration cap{60, 0};
  // For 10 min the quarter is 150 s, so the cap of 60 s applies.
  return quarter > cap ? cap : quarter;
}

void spawn_idle_reaper(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                       support::Duration idle_after, support::WatchReceiver<bool> shutdown) {
  const support::Duration period = idle_sweep_period(idle_after);
  kLivenessLog.info("idle reaper running",
                    {{"idle_after_s", idle_after.seconds}, {"sweep_s", period.seconds}});
  // The lambda is mutable because sleep_unless_shutdown takes the receiver by non-const reference.
  auto loop = [engine = std::move(engine), idle_after, period,
               shutdown = std::move(shutdown)]() mutable -> awaitable<void> {
    for (;;) {
      // The loop sleeps before its first sweep, so nothing is reaped until one period after start.
      auto sleeping = sleep_unless_shutdown(support::saturating_nanoseconds(period), shutdown);
      if (!co_await std::move(sleeping)) co_return;
      auto sweeping = engine->reap_idle(idle_after);
      const session_engine::engine::ReapReport report = co_await std::move(sweeping);
      // A sweep that reaped something logs at INFO. One that only held or pinned sessions logs at
      // DEBUG, and an empty sweep logs nothing.
      if (report.reaped != 0) {
        kLivenessLog.info("idle sweep reaped sessions",
                          {{"reaped", report.reaped}, {"held", report.held}, {"pinned", report.pinned}});
      } else if (report.held != 0 || report.pinned != 0) {
        kLivenessLog.debug("idle sweep held", {{"held", report.held}, {"pinned", report.pinned}});
      }
    }
  };
  spawn_loop(std::move(executor), std::move(loop));
}

std::string local_rfc3339(support::CronSchedule::Time time) {
  const std::time_t seconds = time.time_since_epoch().count();
  std::tm local{};
  // localtime_r fills tm_gmtoff, the zone offset in seconds east of UTC, for this instant.
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
}

std::optional<support::CronSchedule::Time> earliest_fire(
    const std::vector<session_log::SessionCron>& crons, std::string_view updated_at,
    support::Clock::SystemTime now) {
  // Now is truncated to whole seconds. A parseable `updated_at` replaces it, keeping only its
  // seconds.
  support::CronSchedule::Time reference =
      std::chrono::floor<std::chrono::seconds>(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  if (auto parsed = support::parse_rfc3339(updated_at)) {
    reference = support::CronSchedule::Time(std::chrono::seconds(parsed.value().seconds));
  }
  std::optional<support::CronSchedule::Time> earliest;
  for (const auto& cron : crons) {
    auto schedule = support::CronSchedule::parse(cron.schedule);
    if (!schedule) {
      kLivenessLog.debug("unparseable cron schedule; not scheduling revival",
                         {{"cron_id", cron.id}, {"schedule", cron.schedule}, {"err", schedule.error()}});
      continue;
    }
    auto next = schedule.value().next_after(reference);
    if (!next) {
      kLivenessLog.debug("no next occurrence",
                         {{"cron_id", cron.id}, {"schedule", cron.schedule}, {"err", next.error()}});
      continue;
    }
    // Only a strictly earlier time replaces the current minimum, so ties keep the first cron's
    // time. For next times of 10:05 and 11:00, the result is 10:05.
    if (!earliest || next.value() < *earliest) earliest = next.value();
  }
  return earliest;
}

namespace {

awaitable<void> revive_session(Engine& engine, const support::Uuid& id, support::CronSchedule::Time due) {
  const std::string session_id = id.to_string();
  auto attaching = engine.attach(id, claude::ClaudeOptions{});
  auto attached = co_await std::move(attaching);
  // `attached` holds either an error, or an optional handle that is empty when the catalog has no
  // such session.
  if (!attached) {
    kLivenessLog.warn("failed to reopen session for cron revival",
                      {{"session_id", session_id}, {"err", attached.error()}});
    co_return;
  }
  if (!attached.value()) {
    kLivenessLog.warn("cron session vanished from the catalog; dropping its crons",
                      {{"session_id", session_id}});
    // The catalog is captured by value for the blocking call; the empty list replaces, and so
    // removes, all of the session's crons. Its result is discarded.
    auto drop = [catalog = engine.catalog(), id] {
      return session_log::catalog::replace_crons(*catalog, id, {});
    };
    (void)co_await support::blocking(std::move(drop));
    co_return;
  }
  auto handle = std::move(*attached.value());
  auto starting = handle->ensure_started();
  auto started = co_await std::move(starting);
  // Failures here are only logged. Nothing in this function marks the session, so whether a later
  // tick tries again depends on what the catalog lists then.
  if (!started) {
    kLivenessLog.warn("failed to start revived session", {{"session_id", session_id}, {"err", started.error()}});
    co_return;
  }
  const std::string due_text = local_rfc3339(due);
  kLivenessLog.info("revived session for cron fire", {{"session_id", session_id}, {"due", due_text}});
}

}  // namespace

awaitable<support::Result<void>> revive_due_sessions(Engine& engine, const support::Clock& clock) {
  auto list = [catalog = engine.catalog()] { return session_log::catalog::list_crons(*catalog); };
  auto rows = co_await support::blocking(std::move(list));
  if (!rows) co_return support::failure(std::move(rows).assume_error());
  // Rows come by session id, then cron id: each run of one session is a
  // group, which keeps the first row's `updated_at`.
  const auto& all = rows.value();
  // Grouping needs rows of one session to be adjacent. Rows A/c1, A/c2, B/c1 give the groups
  // A{c1,c2} and B{c1}.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = start;
    std::vector<session_log::SessionCron> crons;
    while (end < all.size() && all[end].session_id == all[start].session_id) {
      crons.push_back(all[end].cron);
      ++end;
    }
    const support::Uuid id = all[start].session_id;
    const std::string updated_at = all[start].updated_at;
    start = end;

    auto looking = engine.lookup_open(id);
    auto open = co_await std::move(looking);
    // Only an open session with a live process is skipped. A session that is not open, or open
    // with a dead process, stays a candidate.
    if (open && (*open)->process_alive()) continue;
    // The time is read per group, after the lookup's await, so each comparison uses a fresh now.
    const auto now = clock.now_system();
    const auto fire = earliest_fire(crons, updated_at, now);
    // With a fire at 10:05:00, now 10:04:50 skips the session and now 10:05:05 revives it.
    if (!fire || *fire > now) continue;
    auto reviving = revive_session(engine, id, *fire);
    // Revivals run one after another, so a slow attach delays every later group in this tick.
    co_await std::move(reviving);
  }
  co_return support::success();
}

void spawn_cron_revival(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                        support::WatchReceiver<bool> shutdown) {
  auto loop = [engine = std::move(engine), shutdown = std::move(shutdown)]() mutable -> awaitable<void> {
    for (;;) {
      auto ticking = revive_due_sessions(*engine, support::real_clock());
      // A failed tick is only logged; the loop still sleeps and tries again.
      if (auto ticked = co_await std::move(ticking); !ticked) {
        kLivenessLog.warn("cron revival tick failed", {{"err", ticked.error()}});
      }
      auto sleeping = sleep_unless_shutdown(kCronTickGap, shutdown);
      // The tick comes before the sleep, so the first revival pass runs as soon as the loop
      // starts.
      if (!co_await std::move(sleeping)) co_return;
    }
  };
  spawn_loop(std::move(executor), std::move(loop));
}

void spawn_blob_sweep(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                      support::Duration age, bool dry_run, support::WatchReceiver<bool> shutdown) {
  auto loop = [engine = std::move(engine), age, dry_run,
               shutdown = std::move(shutdown)]() mutable -> awaitable<void> {
    // An interval: a sweep that runs long makes the next one come at once.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      auto sweeping = engine->sweep_blobs(age, dry_run);
      auto swept = co_await std::move(sweeping);
      if (!swept) {
        kSweepLog.warn("blob sweep failed; nothing was deleted", {{"err", swept.error()}});
      } else if (swept.value().blobs == 0 && swept.value().partials == 0) {
        kSweepLog.debug("nothing to sweep", {{"too_young", swept.value().too_young}});
      } else {
        const auto& report = swept.value();
        kSweepLog.info("swept unreferenced blobs",
                       {{"blobs", report.blobs}, {"bytes", report.bytes}, {"partials", report.partials},
                        {"too_young", report.too_young}, {"dry_run", report.dry_run}});
      }
      // The schedule stays anchored to the start time T. A 10-minute sweep then waits 50 min. A
      // sweep ending at T+70m finds `next` (T+1h) already past, so the wait is clamped to zero.
      // The following sweep then aims at T+2h.
      next += kBlobSweepPeriod;
      const auto wait = std::max(next - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      // The cast is only needed because sleep_unless_shutdown takes nanoseconds.
      auto sleeping = sleep_unless_shutdown(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), shutdown);
      if (!co_await std::move(sleeping)) co_return;
    }
  };
  spawn_loop(std::move(executor), std::move(loop));
}

}  // namespace darezazivuv::liveness
