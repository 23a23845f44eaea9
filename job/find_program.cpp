/*
 * Resolves a program to an absolute path inside the daemon: a name with a slash is made absolute
 * without checking it exists, and a bare name is tried in each absolute PATH entry in turn until
 * one names an executable regular file.
 */
#include "job/find_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace job {

namespace {

bool is_executable_file(const std::string& candidate) {
  struct stat info {};
  // stat follows symlinks, so a link to an executable counts, while a directory or missing file is
  // refused.
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // The effective ids decide what exec allows, not the real ones.
  return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

support::Result<std::filesystem::path> find_program(const std::string& program,
                                                    const char* search_path) {
  const auto not_found = [] {
    return support::failure(support::Error(std::system_category().message(ENOENT)));
  };
  if (program.empty()) return not_found();
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (ec) return support::failure(support::Error(ec.message()));
    return absolute;
  }

  // Walks the value one ':'-separated entry at a time; with "/usr/bin::bin" only "/usr/bin/" plus
  // the program is tried, as the empty and relative entries are skipped.
  std::string_view rest(search_path != nullptr ? search_path : kDefaultSearchPath);
  for (;;) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      // So "/bin" and "/bin/" give the same candidate.
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (is_executable_file(candidate)) return std::filesystem::path(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

}  // namespace job
