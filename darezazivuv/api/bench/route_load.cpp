// One route of the router under load, measured in process (no sockets; the
// HTTP server's own figures are http_load's): the time of the first, cold
// request, then the requests per second of warm ones from several callers at
// once. Run by hand, not a test:
//
//   route_load [--path P] [--providers FILE] [--claude PROGRAM] [--codex PROGRAM]
//              [--cold N] [--callers N] [--threads N] [--seconds S]
//
// The engine runs on a fresh store in a temporary folder, with the providers
// of FILE (else none, on the agent's own login) and the PROGRAMs as its
// claude and codex (else "claude" and "codex" on the search path). `--cold N`
// sends the cold request N times at once (the time is until the last answer). The daemon's own ANTHROPIC_* variables
// apply as they would to the daemon.

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "darezazivuv/api/router.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "support/watch.hpp"

namespace {

namespace api = darezazivuv::api;
namespace http = darezazivuv::http;
namespace engine = session_engine::engine;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string path = "/api/v1/providers";
  std::string providers;
  std::string claude;
  std::string codex;
  int cold = 1;
  int callers = 8;
  int threads = 4;
  double seconds = 5;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--path") options.path = value;
    else if (name == "--providers") options.providers = value;
    else if (name == "--claude") options.claude = value;
    else if (name == "--codex") options.codex = value;
    else if (name == "--cold") options.cold = std::atoi(value);
    else if (name == "--callers") options.callers = std::atoi(value);
    else if (name == "--threads") options.threads = std::atoi(value);
    else if (name == "--seconds") options.seconds = std::atof(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  return options;
}

class NoBody final : public http::RequestBody {
 public:
  boost::asio::awaitable<support::Result<std::optional<std::string>>> next() override {
    co_return std::nullopt;
  }
  std::optional<std::uint64_t> declared_length() const override { return 0; }
};

// One GET of `path`, its body drained; its status.
boost::asio::awaitable<unsigned> get(api::Router& router, const std::string& path) {
  NoBody body;
  auto handling = router.handle(http::RequestHead{"GET", path, "HTTP/1.1", {}}, body);
  auto response = co_await std::move(handling);
  if (response.body) {
    for (;;) {
      auto pulling = response.body->next();
      auto frame = co_await std::move(pulling);
      if (!frame || !frame.value()) break;
    }
  }
  co_return response.head.status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  job::ignore_sigpipe();
  char folder_template[] = "/tmp/route_load.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 1;
  const std::filesystem::path folder = folder_template;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) threads.emplace_back([&] { io.run(); });

  // co_spawn needs a result it can default-construct: the engine comes out
  // through these two.
  std::shared_ptr<engine::Engine> eng;
  std::string failure;
  auto open = [&]() -> boost::asio::awaitable<void> {
    auto opening = engine::Engine::open(io.get_executor(), folder / "store");
    auto opened = co_await std::move(opening);
    if (opened) {
      eng = std::move(opened).value();
    } else {
      failure = opened.error().full();
    }
  };
  boost::asio::co_spawn(io, open(), boost::asio::use_future).get();
  if (!eng) {
    std::fprintf(stderr, "engine: %s\n", failure.c_str());
    return 1;
  }
  if (!options.providers.empty()) {
    std::ifstream file(options.providers);
    std::stringstream text;
    text << file.rdbuf();
    auto registry = session_engine::provider::parse(text.str());
    if (!registry) {
      std::fprintf(stderr, "providers: %s\n", registry.error().full().c_str());
      return 1;
    }
    eng->with_providers(std::move(registry).value());
  }
  if (!options.claude.empty()) eng->with_claude_bin(options.claude);
  if (!options.codex.empty()) eng->with_codex_bin(options.codex);
  support::WatchSender<bool> shutdown(false);
  api::Router router(eng, shutdown.subscribe());

  const auto cold_start = Clock::now();
  std::vector<std::future<unsigned>> cold;
  for (int i = 0; i < options.cold; ++i) {
    cold.push_back(boost::asio::co_spawn(io, get(router, options.path), boost::asio::use_future));
  }
  unsigned cold_status = 0;
  for (auto& answer : cold) cold_status = answer.get();
  const double cold_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - cold_start).count();

  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto until = Clock::now() + std::chrono::duration<double>(options.seconds);
  auto caller = [&]() -> boost::asio::awaitable<void> {
    while (Clock::now() < until) {
      auto getting = get(router, options.path);
      const unsigned status = co_await std::move(getting);
      (status == 200 ? done : failed)++;
    }
  };
  const auto warm_start = Clock::now();
  std::vector<std::future<void>> callers;
  for (int i = 0; i < options.callers; ++i) {
    callers.push_back(boost::asio::co_spawn(io, caller(), boost::asio::use_future));
  }
  for (auto& f : callers) f.get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - warm_start).count();

  std::printf("path %s\ncold: %d at once, status %u, all answered in %.1f ms\n", options.path.c_str(),
              options.cold, cold_status, cold_ms);
  std::printf("warm: %ld requests in %.2f s from %d callers on %d threads: %.0f requests/s (%ld not 200)\n",
              done.load(), elapsed, options.callers, options.threads, done.load() / elapsed,
              failed.load());

  boost::asio::co_spawn(io, eng->shutdown(), boost::asio::use_future).get();
  work.reset();
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(folder);
  return 0;
}
