#include "darezazivuv/shutdown.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "darezazivuv/status.hpp"
#include "session-engine/engine/engine.hpp"
#include "support/deadline.hpp"
#include "support/log.hpp"

namespace darezazivuv {
namespace {

using boost::asio::awaitable;

constinit support::log::Logger kShutdownLog("darezazivuv");

std::string_view signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "ctrl-c";
    case SIGQUIT:
      return "ctrl-break";
    case SIGHUP:
      return "console closed";
    default:
      return "terminate";
  }
}

}  // namespace

std::unique_ptr<boost::asio::signal_set> handle_stop_signals(const boost::asio::any_io_executor& executor) {
  auto signals = std::make_unique<boost::asio::signal_set>(executor, SIGINT, SIGQUIT, SIGHUP);
  signals->add(SIGTERM);
  return signals;
}

awaitable<std::string_view> shutdown_signal(std::unique_ptr<boost::asio::signal_set> signals) {
  const int number = co_await signals->async_wait(boost::asio::use_awaitable);
  // Removing the last registration puts the default disposition back.
  signals->clear();
  co_return signal_name(number);
}

awaitable<support::Result<void>> serve_until_signal(Serving serving, awaitable<std::string_view> signal,
                                                    support::WatchSender<bool> shutdown_flag,
                                                    session_engine::engine::Engine& engine,
                                                    std::chrono::nanoseconds grace) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The server's outcome, once it is known.
  auto outcome = std::make_shared<support::WatchSender<std::optional<support::Result<void>>>>(std::nullopt);
  auto finished = outcome->subscribe();
  if (serving.run) {
    auto run = [run = serving.run, outcome]() -> awaitable<void> {
      auto serving_now = run();
      auto result = co_await std::move(serving_now);
      outcome->send(std::move(result));
    };
    boost::asio::co_spawn(executor, run(), boost::asio::detached);
  }
  // Wait for the signal, or for the server ending on its own.
  auto signalled = [&]() -> awaitable<std::optional<std::string_view>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto done = finished.wait_for([](const std::optional<support::Result<void>>& r) { return r.has_value(); });
    auto first = co_await (std::move(signal) || std::move(done));
    if (first.index() == 0) co_return std::get<0>(first);
    co_return std::nullopt;
  };
  auto waiting = signalled();
  const auto name = co_await std::move(waiting);

  support::Result<void> result = support::success();
  if (name) {
    kShutdownLog.info("shutting down", {{"signal", *name}});
    shutdown_flag.send(true);
    if (serving.run) {
      if (serving.stop) serving.stop();
      auto done = finished.wait_for([](const std::optional<support::Result<void>>& r) { return r.has_value(); });
      auto ended = co_await support::within(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace),
                                            std::move(done));
      // `ended`: none when the grace ran out; else the cell's value, which
      // holds the server's outcome.
      if (ended && *ended && **ended) {
        result = std::move(***ended);
      } else if (!ended) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
        kShutdownLog.warn("graceful shutdown timed out; killing sessions anyway",
                          {{"timeout_s", static_cast<std::uint64_t>(seconds)}});
      }
    }
  } else {
    result = std::move(*finished.borrow());
  }
  auto draining = engine.shutdown();
  co_await std::move(draining);
  if (!result) co_return support::failure(std::move(result).assume_error().context("server error"));
  co_return support::success();
}

void tear_down(support::BlockingPool& pool, boost::asio::io_context& io,
               std::vector<std::thread>& io_threads, std::shared_ptr<StatusFile> status,
               job::UniqueFd lock) {
  // The status file goes while the lock is still held, so the next daemon,
  // which can only start once the lock is free, never loses its own file.
  if (status) status->release();
  status.reset();
  lock.reset();
  // The engine was drained by the serve step, before the status and the
  // lock went; it takes no session after that.
  session_engine::engine::stop_runtime(pool, io);
  for (auto& thread : io_threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace darezazivuv
