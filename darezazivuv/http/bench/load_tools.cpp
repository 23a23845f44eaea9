/*
 * Gives the load programs three helpers: the resident set read from /proc/self/status, the
 * open-file soft limit raised to the hard one, and framing of a raw response by its blank line and
 * Content-Length.
 */
#include "darezazivuv/http/bench/load_tools.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace darezazivuv::http::bench {

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; strtol passes the spaces and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

unsigned long raise_open_file_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

std::optional<ResponseBody> whole_response(std::string_view buffer) {
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const auto at = buffer.find("Content-Length: ");
  const std::size_t length =
      at == std::string_view::npos ? 0 : std::strtoul(std::string(buffer.substr(at + 16, 20)).c_str(), nullptr, 10);
  // The body starts after the blank line, e.g. a blank line found at 40 with length 2 needs 46
  // bytes.
  if (buffer.size() < end + 4 + length) return std::nullopt;
  return ResponseBody{end + 4, length};
}

}  // namespace darezazivuv::http::bench
