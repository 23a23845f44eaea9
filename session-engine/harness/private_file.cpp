/*
 * Prepares a directory that only the daemon's user can use and writes files into it.
 * write_private_file runs ensure_private_dir again before each replacement, so every file lands in
 * a directory that was just checked to be a directory owned by this user with mode 0700.
 */
#include "session-engine/harness/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/write_file.hpp"

namespace session_engine::harness {
namespace {

// Wraps an errno value as an Error that carries the system's message for that code.
support::Error os_error(int error) { return support::Error(std::system_category().message(error)); }

}  // namespace

support::Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  const std::string context = "failed to prepare the private directory " + dir.string();
  // EEXIST is not a failure here: a path that already exists goes on to the checks below, which
  // decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::failure(os_error(errno).context(context));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at `dir` reaches the S_ISDIR test as a link
  // and is refused.
  if (::lstat(dir.c_str(), &info) != 0) return support::failure(os_error(errno).context(context));
  if (!S_ISDIR(info.st_mode)) {
    return support::failure(support::Error("not a directory").context(context));
  }
  if (info.st_uid != ::geteuid()) {
    return support::failure(support::Error("owned by another user").context(context));
  }
  // Only the permission bits are compared, so chmod runs only when they differ: 0755 is tightened
  // to 0700, and 0700 is left alone.
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return support::failure(os_error(errno).context(context));
  }
  return support::success();
}

support::Result<std::filesystem::path> write_private_file(const std::filesystem::path& dir,
                                                          std::string_view name,
                                                          std::string_view content) {
  TRY(ensure_private_dir(dir));
  const auto target = dir / std::string(name);
  TRY(support::replace_file(target, content, support::FileMode::exactly(0600)));
  return target;
}

}  // namespace session_engine::harness
