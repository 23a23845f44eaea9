#include "session-engine/presented_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "session-engine/path_display.hpp"
#include "support/path_text.hpp"
#include "support/utf8.hpp"

namespace session_engine::tools {
namespace {

// Reads grow the buffer by this much at a time past the length that the
// file's metadata gave, in case it grew.
constexpr std::size_t kReadStep = 64 * 1024;

support::Error cannot_read(const std::filesystem::path& path, int error) {
  return support::Error(std::system_category().message(error))
      .context(fmt::format("cannot read {}", display(path)));
}

support::Error not_a_file(const std::filesystem::path& path) {
  return support::Error(fmt::format("{} is not a file", display(path)));
}

support::Error over_limit(const std::filesystem::path& path, std::uint64_t length,
                          std::uint64_t limit, std::string_view note) {
  return support::Error(
      fmt::format("{} is {} bytes, above the {} byte limit{}", display(path), length, limit, note));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view argument) {
  return cwd / std::filesystem::path(argument);
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string_view text = path.native();
  // "shot.png/" names the same entry as "shot.png".
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (component == "..") return std::nullopt;
  auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = component.substr(dot + 1);
  if (!support::is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

support::Result<std::string> read_presented_file(const std::filesystem::path& path,
                                                 std::uint64_t limit, std::string_view note) {
  // The system would read the path only up to a NUL byte, and so another file.
  if (!support::is_path_text(path.native())) return support::failure(cannot_read(path, ENOENT));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return support::failure(cannot_read(path, errno));
  if (!S_ISREG(info.st_mode)) return support::failure(not_a_file(path));
  auto length = static_cast<std::uint64_t>(info.st_size);
  if (length > limit) return support::failure(over_limit(path, length, limit, note));

  // Non-blocking, so that a FIFO swapped in since the check cannot hang the
  // open; the descriptor's own metadata settles what was opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return support::failure(cannot_read(path, errno));
  if (::fstat(fd.get(), &info) != 0) return support::failure(cannot_read(path, errno));
  if (!S_ISREG(info.st_mode)) return support::failure(not_a_file(path));

  const std::uint64_t cap = limit + 1;
  std::string bytes;
  bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, cap));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min<std::uint64_t>(bytes.size() + kReadStep, cap));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::failure(cannot_read(path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    // Grown since the first look; report what it is now, at least what we saw.
    std::uint64_t now = got;
    if (::fstat(fd.get(), &info) == 0) now = std::max<std::uint64_t>(now, info.st_size);
    return support::failure(over_limit(path, now, limit, note));
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace session_engine::tools
