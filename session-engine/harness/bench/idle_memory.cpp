// How much heap one idle session actor holds: without an agent process, and
// with a live claude (the daemon's side only: pipes, pumps, writer, tracker).
// Run by hand: idle_memory [path of claude]. Prints bytes per actor.

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "job/sigpipe.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/uuid.hpp"

namespace harness = session_engine::harness;

namespace {

// Bytes that glibc reports as held in allocated chunks of its arenas. Blocks served by mmap are
// counted elsewhere, so very large allocations do not show here.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  job::ignore_sigpipe();
  // A fresh directory per run keeps the catalog, the logs and the work directory apart from other
  // runs. It is removed at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("idle-memory-" + support::new_uuid_v4().to_string());
  std::filesystem::create_directories(dir / "work");
  auto catalog = std::make_shared<session_log::Catalog>(
      session_log::Catalog::open(dir / "catalog.db").value());
  boost::asio::io_context ioc;
  // The guard keeps ioc.run() on the runner thread from returning while no handler is queued. It
  // is released only at shutdown.
  auto work = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  constexpr int kActors = 50;
  auto measure = [&](bool with_agent) {
    std::vector<support::ActorRef<harness::HarnessMessage>> actors;
    std::vector<std::shared_ptr<session_log::SessionLog>> logs;
    for (int i = 0; i < kActors; ++i) {
      auto id = support::new_uuid_v4();
      // The logs are opened before the baseline is read, so their heap is not charged to the
      // actors. value() throws if a log cannot be opened.
      logs.push_back(session_log::store::connect_and_migrate(id, dir / (id.to_string() + ".db")).value());
    }
    // The pause lets any allocation still in progress finish before the baseline is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = heap_in_use();
    for (int i = 0; i < kActors; ++i) {
      harness::HarnessConfig config;
      config.session_id = logs[i]->session_id();
      config.cwd = dir / "work";
      // The program comes from the first argument, otherwise "claude" is looked up the usual way.
      config.launch.program = argc > 1 ? argv[1] : "claude";
      config.launch.env = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
      config.blobs_dir = dir / "blobs";
      config.log = logs[i];
      config.catalog = catalog;
      // Each actor gets its own SharedCells, so that state is counted once per actor.
      config.cells = std::make_shared<harness::SharedCells>();
      config.private_dir = dir / "private";
      actors.push_back(harness::spawn_harness(ioc.get_executor(), std::move(config)));
    }
    if (with_agent) {
      for (auto& actor : actors) {
        std::promise<bool> done;
        // The coroutine runs on the runner thread while the main thread blocks on the future.
        // Starts therefore happen one at a time, and actor and done, which are captured by
        // reference, outlive the coroutine.
        boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
          auto asked = actor.ask<support::Result<void>>(
              [](support::Reply<support::Result<void>> r) { return harness::EnsureStarted{std::move(r)}; },
              std::chrono::seconds(60));
          auto started = co_await std::move(asked);
          // The result is true only when the ask got a reply in time and that reply is a success.
          done.set_value(started.has_value() && started.value().has_value());
        }, boost::asio::detached);
        if (!done.get_future().get()) std::fprintf(stderr, "a start failed\n");
      }
      // This gives each started process time to reach its idle state before the heap is read.
      std::this_thread::sleep_for(std::chrono::seconds(3));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto after = heap_in_use();
    std::printf("%s: %zu bytes per actor\n", with_agent ? "with a live claude" : "no agent process",
                (after - before) / kActors);
    for (auto& actor : actors) actor.stop();
    actors.clear();
    // The wait lets the stopped actors tear down before the next measurement takes its baseline.
    // The logs are freed when the lambda returns.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  };
  // The actor object itself, before any of the heap it reaches.
  std::printf("the actor object: %zu bytes\n", sizeof(harness::HarnessActor));
  // The run without an agent goes first, so its figure is not inflated by leftovers from live
  // processes.
  measure(false);
  measure(true);
  work.reset();
  ioc.stop();
  runner.join();
  std::filesystem::remove_all(dir);
}
