#pragma once
// Captures the log lines written while a test runs, at every level.
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace session_log::import::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string filter = "trace") {
    support::log::install(support::log::Environment{std::move(filter), "1"},
                          {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_), nullptr, nullptr});
  }
  ~LogCapture() { support::log::reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written since the last call.
  std::string take() {
    std::string out = lines_.str();
    lines_.str("");
    return out;
  }

 private:
  std::ostringstream lines_;
};

// How many times `needle` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace session_log::import::testing
