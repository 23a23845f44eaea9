#pragma once
// Small fake `claude` programs written as shell scripts into a temporary
// directory, and running coroutines to completion with a bound.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace claude_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The ceiling on a wait for a state: the waits end once their state holds,
// so only a hang reaches it, even on a loaded two-core machine.
inline constexpr auto kPatience = 60s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "claude-sdk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes an executable `/bin/sh` script named `name` with `body`.
  std::string script(const std::string& name, const std::string& body) const {
    auto file = path_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Runs `io` until `done` holds or the time is up; says whether it held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Runs the coroutine that `make` returns and gives its value.
template <class Make>
auto run(asio::io_context& io, Make make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
  if (!run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("timed out");
  return std::move(*out);
}

}  // namespace claude_test
