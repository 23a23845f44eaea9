/*
 * Keeps the daemon's state directory: it finds the directory from the environment, creates it,
 * reads and writes its config.json, and takes the lock that lets only one daemon use the
 * directory. Each function takes the directory path, and save_config and acquire_lock create the
 * directory first. The lock file holds the holder's pid, which a second daemon reads back when it
 * reports that the directory is in use.
 */
#include "darezazivuv/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/file_sync.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/writer.hpp"
#include "support/read_file.hpp"
#include "support/unicode.hpp"
#include "support/write_file.hpp"

namespace darezazivuv::state {
namespace {

namespace fs = std::filesystem;

// The message is the system's text for the errno value, with no context added; callers add the
// path.
support::Error state_os_error(int code) { return support::Error(std::system_category().message(code)); }

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // For example, "{\n  \"a\": 1\n}" with indent "  " gets two spaces after each newline, so a
  // nested pretty value lines up under its key.
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}

}  // namespace

support::Result<fs::path> default_state_directory() {
  // XDG_DATA_HOME is used only when it is an absolute path, and HOME only when it is not empty.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return fs::path(data) / "fernhollow";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".local" / "share" / "fernhollow";
  }
  return support::failure("neither XDG_DATA_HOME nor HOME is set; pass --state-directory");
}

support::Result<void> create_state_directory(const fs::path& dir) {
  return support::create_private_directory(dir).context(
      fmt::format("failed to create {}", dir.string()));
}

support::Result<FileConfig> load_config(const fs::path& dir) {
  const fs::path path = dir / "config.json";
  // Only a missing file (or directory on its path) reads as empty; anything
  // else that keeps the file from being read is an error.
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read right after the failed open, before anything else can change it. ENOTDIR covers
  // a regular file standing where a directory on the path should be.
  if (probe < 0 && (errno == ENOENT || errno == ENOTDIR)) return FileConfig{};
  // The probe only sorts "missing" from other errors; read_text_file opens the file again.
  if (probe >= 0) ::close(probe);
  auto text = support::read_text_file(path);
  if (!text) {
    // read_text_file already says "failed to read {path}" over the cause.
    return support::failure(std::move(text).assume_error());
  }
  auto decoded = support::json::decode_text<FileConfig>(text.value());
  if (!decoded) {
    return support::failure(
        decoded.error().to_error().context(fmt::format("invalid config {}", path.string())));
  }
  return std::move(decoded).value();
}

std::string render_config(const FileConfig& config) {
  // A config with no hub and no extra members is written as "{}\n" rather than braces on separate
  // lines.
  if (!config.hub && config.extra.empty()) return "{}\n";
  std::string out = "{";
  bool first = true;
  // The first member is preceded by "\n  " and each later one by ",\n  ".
  const auto member = [&](std::string_view key) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    support::json::append_string(out, key);
    out += ": ";
  };
  // The hub, when present, is always written first, with url, address and server_name in that
  // order; the extra members follow in the order they are stored.
  if (config.hub) {
    member("hub");
    out += "{\n    \"url\": ";
    support::json::append_string(out, config.hub->url);
    out += ",\n    \"address\": ";
    support::json::append_string(out, config.hub->address);
    out += ",\n    \"server_name\": ";
    support::json::append_string(out, config.hub->server_name);
    out += "\n  }";
  }
  for (const auto& [key, value] : config.extra) {
    member(key);
    append_indented(out, support::json::to_pretty_text(value), "  ");
  }
  out += "\n}\n";
  return out;
}

support::Result<void> save_config(const fs::path& dir, const FileConfig& config) {
  TRY(create_state_directory(dir));
  const fs::path path = dir / "config.json";
  // On success there is nothing to rewrite.
  auto replaced = support::replace_file(path, render_config(config));
  if (replaced) return support::success();
  // The move's failure is told as a failure to write the final file, as the
  // temporary file's is told as a failure to write that one.
  support::Error error = std::move(replaced).assume_error();
  const std::string replace_prefix = "failed to replace ";
  // The rebuilt error starts from the innermost cause, adds back chain[1] up to the second-to-last
  // message, drops chain[0] (the "failed to replace" text) and puts "failed to write {path}" on
  // top. For example, a three-message chain keeps its last two messages under the new one.
  if (error.message().rfind(replace_prefix, 0) == 0 && error.chain().size() > 1) {
    support::Error renamed(error.chain().back());
    for (std::size_t i = error.chain().size() - 1; i-- > 1;) renamed.context(error.chain()[i]);
    renamed.context(fmt::format("failed to write {}", path.string()));
    return support::failure(std::move(renamed));
  }
  return support::failure(std::move(error));
}

// The returned descriptor holds an exclusive non-blocking flock on darezazivuv.lock. The lock
// lasts while the descriptor stays open, so the caller owns it by keeping the returned UniqueFd.
support::Result<job::UniqueFd> acquire_lock(const fs::path& dir) {
  TRY(create_state_directory(dir));
  const fs::path path = dir / "darezazivuv.lock";
  job::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    return support::failure(state_os_error(errno).context(fmt::format("failed to open {}", path.string())));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    // EWOULDBLOCK means another process holds the lock; any other error is reported as a failure
    // to lock.
    if (code != EWOULDBLOCK) {
      return support::failure(state_os_error(code).context(fmt::format("failed to lock {}", path.string())));
    }
    // The holder's pid is read from the file for the message. If the file cannot be read or is
    // empty, the message leaves the pid out.
    auto text = support::read_text_file(path);
    const std::string_view pid = text ? support::trim(text.value()) : std::string_view();
    std::string message = fmt::format("darezazivuv is already running on {}", dir.string());
    if (!pid.empty()) message += fmt::format(" (pid {})", pid);
    return support::failure(std::move(message));
  }
  // The file is truncated first so that a shorter pid leaves no digits of an older one; for
  // example, "987" written over "12345" would read "98745".
  if (::ftruncate(fd.get(), 0) != 0) return support::failure(state_os_error(errno));
  const std::string pid = std::to_string(::getpid());
  if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return support::failure(state_os_error(errno));
  }
  return fd;
}

}  // namespace darezazivuv::state
