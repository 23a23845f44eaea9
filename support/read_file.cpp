/*
 * Reads a whole file into a string with POSIX calls and rejects the result unless it is valid
 * UTF-8; each failure names the path as context.
 */
#include "support/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/utf8.hpp"

namespace support {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const auto fail = [&](Error cause) { return failure(std::move(cause).context("failed to read " + path.string())); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(std::system_category().message(errno)));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, because `close` may overwrite it.
      const int code = errno;
      ::close(fd);
      return fail(Error(std::system_category().message(code)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace support
