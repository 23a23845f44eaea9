#pragma once
// The daemon's background tasks over the engine: the idle reaper, cron
// revival and the blob sweep. Each is started detached by start-up and runs
// until the runtime ends, or until the shutdown flag turns true.
//
// The steps are separate from the loops so that tests drive them with their
// own clock: `idle_sweep_period`, `earliest_fire` and `revive_due_sessions`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "support/cron.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"
#include "support/watch.hpp"

namespace session_log {
struct SessionCron;
}
namespace session_engine::engine {
class Engine;
}

namespace darezazivuv::liveness {

using Engine = session_engine::engine::Engine;

// How often the reaper sweeps for a threshold `idle_after`: a quarter of it,
// kept within 5 s and 60 s (below 20 s it is 5 s), exact to the nanosecond.
support::Duration idle_sweep_period(support::Duration idle_after);

// Logs INFO "idle reaper running" and starts the reaper on `executor`: it
// sleeps one period, runs `Engine::reap_idle` and logs the sweep's summary,
// for ever, or until `shutdown` turns true.
void spawn_idle_reaper(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                       support::Duration idle_after, support::WatchReceiver<bool> shutdown);

// The first time after `updated_at` (RFC 3339; the current time `now` when it
// does not parse) at which one of `crons` fires on the local clock, or none.
// A schedule that does not parse or has no next time counts for nothing (a
// DEBUG line says so).
std::optional<support::CronSchedule::Time> earliest_fire(
    const std::vector<session_log::SessionCron>& crons, std::string_view updated_at,
    support::Clock::SystemTime now);

// `time` on the local clock with its offset, as `2026-06-10T10:05:00+02:00`.
std::string local_rfc3339(support::CronSchedule::Time time);

// One tick of cron revival: every session with crons whose process does not
// run and whose next fire is at or before now is attached and started. A
// session the catalog no longer knows has its crons deleted. Fails only when
// the crons cannot be listed.
boost::asio::awaitable<support::Result<void>> revive_due_sessions(Engine& engine,
                                                                 const support::Clock& clock);

// Runs a tick at once and then every 15 s after the previous one ended,
// logging WARN "cron revival tick failed" for a failed one.
void spawn_cron_revival(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                        support::WatchReceiver<bool> shutdown);

// Sweeps the blob store at once and then every hour, logging each outcome.
void spawn_blob_sweep(boost::asio::any_io_executor executor, std::shared_ptr<Engine> engine,
                      support::Duration age, bool dry_run, support::WatchReceiver<bool> shutdown);

}  // namespace darezazivuv::liveness
