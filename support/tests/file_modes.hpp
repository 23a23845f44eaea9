#pragma once
// The permission bits tests read off files and directories, and the umask
// they run under.

#include <sys/stat.h>

#include <filesystem>

namespace support::testing {

// Sets the process's umask and restores it when the test ends, pass or fail;
// the programs started meanwhile inherit the one set.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskFor() { ::umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

// A mode no file has: what the readers below give when nothing is there.
inline constexpr unsigned kNoMode = 01000;

// The permission bits of what `path` names, links followed.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return kNoMode;
  return info.st_mode & 07777;
}

// The permission bits of the entry `path` itself, a link not followed.
inline unsigned entry_mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return kNoMode;
  return info.st_mode & 07777;
}

}  // namespace support::testing
