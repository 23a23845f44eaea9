#include "support/write_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace support {

namespace {

Error os_error(int code) { return Error(std::system_category().message(code)); }

Result<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(os_error(errno));
    if (n == 0) return failure("write accepted no bytes");
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

// The bits the new file gets: the caller's, else those of the regular file
// at `path` (a link or anything else there has none to keep), else none, and
// the temporary keeps what it was created with.
Result<std::optional<unsigned>> bits_for(const std::filesystem::path& path, FileMode mode) {
  if (mode.bits) return mode.bits;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<unsigned>();
    return failure(os_error(errno));
  }
  if (!S_ISREG(info.st_mode)) return std::optional<unsigned>();
  return std::optional<unsigned>(info.st_mode & 0777);
}

Result<void> fill(int fd, std::optional<unsigned> bits, std::string_view contents,
                  const FileSync& sync) {
  // Set on the open file, not by the create's mode, which the umask narrows.
  if (bits && ::fchmod(fd, static_cast<mode_t>(*bits)) != 0) return failure(os_error(errno));
  TRY(write_all(fd, contents));
  return sync.data(fd);
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          FileMode mode, const FileSync& sync) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const auto write_failure = [&](Error error) {
    return failure(std::move(error).context("failed to write " + tmp.string()));
  };
  auto bits = bits_for(path, mode);
  if (!bits) return failure(std::move(bits).assume_error().context("failed to replace " + path.string()));
  // A temporary left by a crash, or anything planted under its name, goes
  // first; a link is removed, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return write_failure(os_error(errno));
  // Created with no permission for others until `fill` sets the final bits.
  const mode_t create_mode = bits.value() ? 0600 : 0666;
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (fd < 0) return write_failure(os_error(errno));
  auto written = fill(fd, bits.value(), contents, sync);
  if (::close(fd) != 0 && written) written = failure(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return write_failure(std::move(written).assume_error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return failure(os_error(code).context("failed to replace " + path.string()));
  }
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto synced = sync.directory(dir); !synced) {
    return failure(std::move(synced).assume_error().context("failed to replace " + path.string()));
  }
  return success();
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode, const FileSync& sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failure(os_error(errno).context("failed to create " + path.string()));
  auto written = write_all(fd, contents);
  if (written) written = sync.data(fd);
  if (::close(fd) != 0 && written) written = failure(os_error(errno));
  if (!written) return failure(std::move(written).assume_error().context("failed to write " + path.string()));
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto synced = sync.directory(dir); !synced) {
    return failure(std::move(synced).assume_error().context("failed to create " + path.string()));
  }
  return success();
}

}  // namespace support
