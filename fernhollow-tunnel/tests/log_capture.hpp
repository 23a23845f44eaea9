#pragma once
// Captures the process's log lines for one test.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace tunnel::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string filter = "debug") {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    support::log::install(support::log::Environment{std::move(filter), "1"}, {sink_, &notes_, nullptr});
  }
  ~LogCapture() { support::log::reset(); }

  std::vector<std::string> lines() {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The lines that hold `needle`.
  std::vector<std::string> matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::string text() {
    std::lock_guard lock(mutex_);
    return lines_.str();
  }

  std::mutex mutex_;
  std::ostringstream lines_;
  std::ostringstream notes_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tunnel::testing
