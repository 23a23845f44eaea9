#pragma once
// Running the client against small fake app-servers written as shell scripts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "codex-agent-sdk/app_server.hpp"
#include "job/tests/helpers.hpp"
#include "support/deadline.hpp"

namespace codex_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The job tests' ceiling on a wait for a state (only a hang reaches it).
inline constexpr auto kPatience = job_test::kPatience;

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    std::string pattern = (root / "codex-sdk-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes an executable shell script `name` into `dir`.
inline fs::path write_script(const fs::path& dir, const std::string& name,
                             const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The job tests' loops, with this module's patience.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  return job_test::run_until(io, done, limit);
}

// Runs `io` until it has no work left, so that children are reaped and the
// reading tasks have finished before the next test.
inline void drain(asio::io_context& io, std::chrono::milliseconds limit = kPatience) {
  job_test::drain(io, limit);
}

// Starts the coroutine that `make` returns; its value lands in the returned
// optional once it finishes.
template <class Make>
auto start(asio::io_context& io, Make make) {
  using T = typename decltype(make())::value_type;
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io, [out, make]() -> asio::awaitable<void> { out->emplace(co_await make()); },
      asio::detached);
  return out;
}

// Runs the coroutine that `make` returns to its end and gives its value.
template <class Make>
auto run(asio::io_context& io, Make make, std::chrono::milliseconds limit = kPatience) {
  auto out = start(io, std::move(make));
  if (!run_until(
          io, [&] { return out->has_value(); }, limit)) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  return std::move(**out);
}

// Starts `script` as the app-server program.
inline codex::AppServer spawn_fake(asio::io_context& io, const fs::path& script) {
  codex::AppServerOptions options;
  options.program = script;
  auto server = codex::AppServer::spawn(io.get_executor(), std::move(options));
  if (!server) throw std::runtime_error(server.error().full());
  return std::move(server).value();
}

// A request bounded by `limit`; nullopt when the limit passed first.
inline auto bounded_request(const codex::AppServerClient& client, std::string method, json params,
                            std::chrono::milliseconds limit = kPatience) {
  return support::within(limit, client.request(std::move(method), std::move(params)));
}

}  // namespace codex_test
