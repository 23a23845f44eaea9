#pragma once
// The agent processes a test started: which run in a directory, whether they
// are all gone in time, and the environment they inherit from the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "job/tests/helpers.hpp"
#include "session-engine/tests/eventually.hpp"

namespace session_engine::testing {

// The processes whose working directory is `dir` (an agent and its children).
inline std::set<int> processes_in(const std::filesystem::path& dir) {
  std::set<int> out;
  std::error_code error;
  const auto wanted = std::filesystem::canonical(dir, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd == wanted) out.insert(std::stoi(name));
  }
  return out;
}

// Fails the test for every process of `running` still alive after `limit`.
// A process counts as gone once it has ended, reaped or not (the children of
// a killed group are reaped by init, in time).
inline void expect_all_gone(const std::set<int>& running,
                            std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto still_running = [&] {
    std::set<int> left;
    for (int pid : running) {
      if (job_test::is_running(pid)) left.insert(pid);
    }
    return left;
  };
  while (!still_running().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int pid : still_running()) ADD_FAILURE() << "process " << pid << " outlived its owner";
}

// Runs the test process's environment (which its children inherit) with
// `name` set to `value` (or unset), and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace session_engine::testing
