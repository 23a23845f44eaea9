#pragma once
// Stand-ins for the agent programs run outside sessions (`--version`,
// `update`, the sign-in commands): small shell scripts that answer as the
// real programs do and note each run in a file, plus the waits the tests
// need around them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "session-engine/tests/eventually.hpp"

namespace api_test {

// Writes `body` as the executable /bin/sh script `dir/name`; its path.
inline std::string write_script(const std::filesystem::path& dir, const std::string& name,
                                const std::string& body) {
  const auto file = dir / name;
  {
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(file.c_str(), 0755);
  return file.string();
}

// The lines of `file`; none when it does not exist.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether no process (nor zombie) `pid` is left, or, for a negative `pid`,
// no member of that process group.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits `time` on the caller's executor.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds time) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

using session_engine::testing::eventually;
using session_engine::testing::eventually_answer;
using session_engine::testing::kWaitLimit;

}  // namespace api_test
