// The engine under load, measured from the daemon's side: the heap and the
// resident memory one open session costs while idle (no agent process) and
// while live (an agent running and streaming events into the session's log),
// and how long opening a session takes. Run by hand, not a test:
//
//   engine_load [path of the real claude]
//
// 200 idle sessions, then 20 live ones whose agent is the scripted stand-in,
// then, when a claude is given, 4 whose agent is the real claude, each running
// one text turn offline against a fake model server on 127.0.0.1.

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/tests/peer/fake_anthropic.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/event.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"
#include "support/uuid.hpp"

#ifndef DZ_FAKE_AGENT
#error "DZ_FAKE_AGENT must name the fake agent program"
#endif

namespace engine = session_engine::engine;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A stand-in agent that answers nothing but streams a burst of events, as a
// turn does, and then waits for input until it is killed.
std::filesystem::path write_streaming_agent(const std::filesystem::path& dir) {
  nlohmann::json steps = nlohmann::json::array();
  steps.push_back({{"read", 1}});
  steps.push_back({{"write",
                    {{"type", "system"},
                     {"subtype", "init"},
                     {"session_id", "s"},
                     {"model", "m"},
                     {"cwd", dir.string()},
                     {"tools", nlohmann::json::array()}}}});
  for (int i = 0; i < 20; ++i) {
    steps.push_back(
        {{"write",
          {{"type", "assistant"},
           {"session_id", "s"},
           {"message",
            {{"id", "msg-" + std::to_string(i)},
             {"role", "assistant"},
             {"model", "m"},
             {"content",
              nlohmann::json::array({{{"type", "text"}, {"text", std::string(400, 'x')}}})}}}}}});
  }
  steps.push_back({{"ignore_eof", true}});
  const auto script = dir / "agent.script.json";
  const auto record = dir / "agent.record.jsonl";
  const auto program = dir / "agent";
  std::ofstream(script) << nlohmann::json{{"steps", steps}}.dump();
  std::ofstream(program) << "#!/bin/sh\nexec '" << DZ_FAKE_AGENT << "' '" << script.string()
                         << "' '" << record.string() << "' \"$@\"\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::promise<T>& done) {
  done.set_value(co_await std::move(task));
}

// Runs `task` on `io` and waits for it from this thread.
template <class T>
T wait_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(io, fulfil(std::move(task), done), boost::asio::detached);
  return future.get();
}

// Whether a turn of the session has ended, by its log.
bool turn_completed(const engine::SessionHandle& handle) {
  auto events = handle.log()->events_from(1);
  if (!events) return false;
  return std::any_of(events.value().begin(), events.value().end(), [](const auto& event) {
    return event.payload.template get_if<session_log::EventPayload::TurnCompleted>() != nullptr;
  });
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace

int main(int argc, char** argv) {
  job::ignore_sigpipe();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("engine-load-" + support::new_uuid_v4().to_string());
  std::filesystem::create_directories(dir / "work");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  auto opened = wait_on(io, engine::Engine::open(io.get_executor(), dir / "store"));
  if (!opened) {
    std::fprintf(stderr, "engine: %s\n", opened.error().full().c_str());
    return 1;
  }
  auto engine = std::move(opened).value();
  const auto streaming_agent = write_streaming_agent(dir);

  auto open_many = [&](int count, std::vector<std::shared_ptr<engine::SessionHandle>>& out,
                       std::vector<double>& open_ms) {
    for (int i = 0; i < count; ++i) {
      const auto started = Clock::now();
      auto handle = wait_on(
          io, engine->open_session(support::new_uuid_v7(), dir / "work", claude::ClaudeOptions{},
                                   std::nullopt, engine::Driver::claude));
      open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (!handle) {
        std::fprintf(stderr, "open: %s\n", handle.error().full().c_str());
        std::exit(1);
      }
      out.push_back(std::move(handle).value());
    }
  };
  auto start_all = [&](const std::vector<std::shared_ptr<engine::SessionHandle>>& handles) {
    for (const auto& handle : handles) {
      auto started = wait_on(io, handle->ensure_started());
      if (!started) std::fprintf(stderr, "start: %s\n", started.error().full().c_str());
    }
  };
  auto report = [](const char* what, int count, std::size_t heap_before, std::size_t heap_after,
                   std::size_t rss_before, std::size_t rss_after) {
    std::printf("%-28s %4d sessions: heap %8.1f KiB/session, resident %8.1f KiB/session\n", what,
                count, (static_cast<double>(heap_after) - heap_before) / count / 1024.0,
                (static_cast<double>(rss_after) - rss_before) / count / 1024.0);
  };

  // Warm up: the first open creates the blob store, pools and caches.
  {
    std::vector<std::shared_ptr<engine::SessionHandle>> warm;
    std::vector<double> ignored;
    open_many(1, warm, ignored);
  }
  settle();

  constexpr int kIdle = 200;
  std::vector<std::shared_ptr<engine::SessionHandle>> idle;
  std::vector<double> open_ms;
  auto heap = heap_in_use();
  auto rss = resident_bytes();
  open_many(kIdle, idle, open_ms);
  settle();
  report("idle (no agent process)", kIdle, heap, heap_in_use(), rss, resident_bytes());
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("open_session: median %.2f ms, p90 %.2f ms, max %.2f ms over %d opens\n",
              open_ms[open_ms.size() / 2], open_ms[open_ms.size() * 9 / 10], open_ms.back(), kIdle);

  constexpr int kLive = 20;
  engine->with_claude_bin(streaming_agent);
  std::vector<std::shared_ptr<engine::SessionHandle>> live;
  std::vector<double> ignored;
  heap = heap_in_use();
  rss = resident_bytes();
  open_many(kLive, live, ignored);
  start_all(live);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("live (scripted agent)", kLive, heap, heap_in_use(), rss, resident_bytes());

  if (argc > 1) {
    constexpr int kReal = 4;
    // The fake model server answers each turn "hello"; it serves on its own
    // thread so that the engine's threads are all the daemon's.
    boost::asio::io_context server_io;
    auto server_work = boost::asio::make_work_guard(server_io);
    claude_test::FakeAnthropic anthropic{server_io};
    std::thread server_thread([&] { server_io.run(); });
    auto registry = session_engine::provider::parse(
        R"({"version":2,"providers":{"fake":{"driver":"claude","base_url":")" +
        anthropic.base_url() + R"(","api_key":"sk-fake"}}})");
    if (!registry) {
      std::fprintf(stderr, "providers: %s\n", registry.error().full().c_str());
      return 1;
    }
    engine->with_providers(std::move(registry).value());
    // claude's own home, so that it reads nothing of the machine's.
    const auto home = dir / "home";
    std::filesystem::create_directories(home / "config");
    engine->with_claude_bin(argv[1]);
    std::vector<std::shared_ptr<engine::SessionHandle>> real;
    heap = heap_in_use();
    rss = resident_bytes();
    const std::optional<std::string> provider = "fake";
    for (int i = 0; i < kReal; ++i) {
      claude::ClaudeOptions options;
      options.env = {{"HOME", home.string()},
                     {"CLAUDE_CONFIG_DIR", (home / "config").string()},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
      auto handle = wait_on(io, engine->open_session(support::new_uuid_v7(), dir / "work", options,
                                                     provider, engine::Driver::claude));
      if (!handle) {
        std::fprintf(stderr, "open: %s\n", handle.error().full().c_str());
        std::exit(1);
      }
      real.push_back(std::move(handle).value());
    }
    // All four turns run at once, as four clients' would.
    for (std::size_t i = 0; i < real.size(); ++i) {
      auto sent = wait_on(io, engine_test::send_message(
                                  *real[i], nlohmann::json("Load turn " + std::to_string(i + 1))));
      if (!sent) std::fprintf(stderr, "send: %s\n", sent.error().full().c_str());
    }
    const auto turns_started = Clock::now();
    const auto patience = std::chrono::seconds(120);
    int completed = 0;
    while (Clock::now() - turns_started < patience) {
      completed = static_cast<int>(std::count_if(
          real.begin(), real.end(), [](const auto& handle) { return turn_completed(*handle); }));
      if (completed == kReal) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double turns_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - turns_started).count();
    settle();
    report("live (real claude, 1 turn)", kReal, heap, heap_in_use(), rss, resident_bytes());
    std::printf("real claude turns: %d of %d completed in %.0f ms (%d model requests)\n", completed,
                kReal, turns_ms, anthropic.message_requests());
    if (completed != kReal) {
      std::fprintf(stderr, "turns: only %d of %d real claude turns completed\n", completed, kReal);
    }
    // The server stops before the engine: no turn is left running, and
    // claude's own background requests have nowhere to go.
    server_work.reset();
    server_io.stop();
    server_thread.join();
    live.insert(live.end(), real.begin(), real.end());
  }

  const auto stop_started = Clock::now();
  support::BlockingPool& pool = support::default_blocking_pool();
  engine::shutdown_in_order(*engine, pool, io);
  std::printf("shutdown of %zu sessions: %.0f ms\n", idle.size() + live.size() + 1,
              std::chrono::duration<double, std::milli>(Clock::now() - stop_started).count());
  for (auto& thread : threads) thread.join();
  idle.clear();
  live.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
