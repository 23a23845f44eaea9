#include "support/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace support {
namespace {

Error os_error(int error) { return Error(std::system_category().message(error)); }

class SystemFileSync final : public FileSync {
 public:
  Result<void> data(int fd) const override {
    while (::fdatasync(fd) != 0) {
      if (errno != EINTR) return failure(os_error(errno));
    }
    return success();
  }

  Result<void> directory(const std::filesystem::path& dir) const override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(os_error(errno));
    int error = 0;
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL) error = errno;
      break;
    }
    ::close(fd);
    if (error != 0) return failure(os_error(error));
    return success();
  }
};

// The folder holding `path`; "." for a bare name.
std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

const FileSync& system_file_sync() {
  static const SystemFileSync sync;
  return sync;
}

namespace {

// Creates `dir` and its missing parents, syncing each into its parent; the
// innermost new folder is made with `innermost`, the others with `parents`.
Result<void> create_folders(const std::filesystem::path& dir, const FileSync& sync,
                            NewFolders innermost, NewFolders parents) {
  // The missing folders, innermost first. A file in the way shows up below as
  // the system's "Not a directory" or "File exists".
  std::vector<std::filesystem::path> missing;
  for (auto path = dir.lexically_normal(); !path.empty(); path = path.parent_path()) {
    if (path.filename().empty()) {  // a trailing separator
      if (path == path.parent_path()) break;
      continue;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return failure(os_error(errno));
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const NewFolders access = it + 1 == missing.rend() ? innermost : parents;
    const mode_t mode = access == NewFolders::owner_only ? 0700 : 0777;
    if (::mkdir(it->c_str(), mode) != 0) {
      const int error = errno;
      struct stat info {};
      if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return failure(os_error(error));
    }
    // A umask that takes the owner's own bits would leave a folder the
    // daemon cannot use; the private mode is set as it is meant.
    if (access == NewFolders::owner_only && ::chmod(it->c_str(), mode) != 0) return failure(os_error(errno));
    TRY(sync.directory(parent_of(*it)));
  }
  return success();
}

}  // namespace

Result<void> create_directories_durably(const std::filesystem::path& dir, const FileSync& sync,
                                        NewFolders access) {
  return create_folders(dir, sync, access, access);
}

Result<void> create_private_directory(const std::filesystem::path& dir, const FileSync& sync) {
  TRY(create_folders(dir, sync, NewFolders::owner_only, NewFolders::umask));
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return failure(os_error(errno));
  if (!S_ISDIR(info.st_mode)) return failure(os_error(ENOTDIR));
  return success();
}

}  // namespace support
