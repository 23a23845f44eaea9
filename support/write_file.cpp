#include "support/write_file.hpp"

#include <fcntl.h>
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

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(os_error(errno).context("failed to write " + tmp.string()));
  auto written = write_all(fd, contents);
  if (written && ::fsync(fd) != 0) written = failure(os_error(errno));
  if (::close(fd) != 0 && written) written = failure(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return failure(std::move(written).assume_error().context("failed to write " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return failure(os_error(code).context("failed to replace " + path.string()));
  }
  return success();
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view contents,
                             unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failure(os_error(errno).context("failed to create " + path.string()));
  auto written = write_all(fd, contents);
  ::close(fd);
  if (!written) return failure(std::move(written).assume_error().context("failed to write " + path.string()));
  return success();
}

}  // namespace support
