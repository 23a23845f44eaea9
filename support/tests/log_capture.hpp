#pragma once
// Collecting what the code under test logs, to look at it afterwards.

#include <spdlog/sinks/ostream_sink.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "support/log.hpp"

namespace support::testing {

// Installs logging into memory with `filter` for as long as it lives, then
// turns logging off again. One at a time: the installation is process-wide.
class LogCapture {
 public:
  explicit LogCapture(std::string filter) {
    support::log::install(support::log::Environment{std::move(filter), "1"},
                          {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_), &notes_});
  }
  ~LogCapture() { support::log::reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, one event a line.
  std::string text() const { return lines_.str(); }

  // How many logged lines hold `needle`.
  std::size_t lines_with(std::string_view needle) const {
    std::istringstream in(lines_.str());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  std::ostringstream lines_;
  std::ostringstream notes_;
};

}  // namespace support::testing
