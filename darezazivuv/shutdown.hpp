#pragma once
// Stopping the daemon: the stop signals, the serve-until-signalled step with
// its grace period, and the one ordered teardown after it.
//
// Stop signals: SIGINT ("ctrl-c"), SIGQUIT ("ctrl-break"), SIGHUP ("console
// closed") and SIGTERM ("terminate", what service managers and `kill` send).
// They are handled only from the serve step on; before it a signal has its
// default effect. The first one handled restores the default dispositions, so
// a second one ends the process at once.
//
// The order of a stop, each step after the one before has finished:
//   1. the signal: "shutting down" is logged and the shutdown flag turns true
//      (event streams, the hub link and the background tasks end on it);
//   2. the server stops accepting and is given the grace period to finish
//      its open requests; past it, a warning, and its connections are left
//      to end with the process;
//   3. the engine drains its sessions, stopping every agent process;
//   4. `status.json` is released (deleted, later reports ignored);
//   5. the instance lock is closed;
//   6. the blocking pool and the I/O context stop and their threads are
//      joined.
// Steps 1 to 3 are `serve_until_signal`; steps 4 to 6 are `tear_down`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "job/unique_fd.hpp"
#include "support/error.hpp"
#include "support/watch.hpp"

namespace support {
class BlockingPool;
}
namespace session_engine::engine {
class Engine;
}

namespace darezazivuv {

class StatusFile;

// How long open requests may take to finish once a stop has begun.
inline constexpr std::chrono::seconds kGracePeriod{10};

// The stop signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM), handled on `executor`
// from this call on: made before the program says it is ready, so a signal
// sent as soon as it does is a stop, not the default death.
std::unique_ptr<boost::asio::signal_set> handle_stop_signals(const boost::asio::any_io_executor& executor);

// Waits for the first stop signal of `signals` and returns its name; the
// dispositions are the defaults again when it returns.
boost::asio::awaitable<std::string_view> shutdown_signal(std::unique_ptr<boost::asio::signal_set> signals);

// The local server as the stop sees it.
struct Serving {
  // Serves until the server has stopped; its outcome. Empty without a
  // listener: then only the signal is waited for.
  std::function<boost::asio::awaitable<support::Result<void>>()> run;
  // Stops accepting and asks every connection to close after its request.
  std::function<void()> stop;
};

// Steps 1 to 3 above. `signal` is `shutdown_signal()` but for tests, and
// `grace` the grace period. Fails with "server error" over the server's
// error, after the drain.
boost::asio::awaitable<support::Result<void>> serve_until_signal(
    Serving serving, boost::asio::awaitable<std::string_view> signal,
    support::WatchSender<bool> shutdown_flag, session_engine::engine::Engine& engine,
    std::chrono::nanoseconds grace = kGracePeriod);

// Steps 4 to 6, from the thread that started the I/O threads (never one of
// them), after `serve_until_signal` drained the engine: releases `status`,
// closes `lock`, then takes down the pool and `io` with `stop_runtime` and
// joins `io_threads`.
void tear_down(support::BlockingPool& pool, boost::asio::io_context& io,
               std::vector<std::thread>& io_threads, std::shared_ptr<StatusFile> status,
               job::UniqueFd lock);

}  // namespace darezazivuv
