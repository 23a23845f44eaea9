#include "session-log/import/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "claude-agent-sdk/jsonl_files.hpp"
#include "job/unique_fd.hpp"
#include "support/log.hpp"

namespace session_log::import {

namespace {

constinit support::log::Logger kWatchLog("session_log::watch");

// Bytes asked of the file at a time while looking for the end of a line
// longer than the read limit.
constexpr std::size_t kScanChunk = 64 * 1024;

support::Error io_error(int error, const char* what) {
  return support::Error(std::strerror(error)).context(what);
}

// Reads up to `size` bytes from the current position; fewer only at the end
// of the file.
support::Result<std::string> read_up_to(int fd, std::size_t size) {
  std::string buffer(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, buffer.data() + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::failure(io_error(errno, "failed to read jsonl tail"));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

// The position just after the first line feed at or after the current
// position of `fd`; none when the file ends first.
support::Result<std::optional<std::int64_t>> end_of_line(int fd, std::int64_t position) {
  for (;;) {
    TRY(auto chunk, read_up_to(fd, kScanChunk));
    if (chunk.empty()) return std::optional<std::int64_t>();
    const auto feed = chunk.find('\n');
    if (feed != std::string::npos) {
      return std::optional<std::int64_t>(position + static_cast<std::int64_t>(feed) + 1);
    }
    position += static_cast<std::int64_t>(chunk.size());
  }
}

// The records of the complete lines `text`, which starts at byte `base` of
// the transcript, each with the offset of its line.
void read_transcript_lines(std::string_view text, std::uint64_t base, const std::string& where,
                           WatchBatch& batch) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    auto read = claude::jsonl::read_line_record(text.substr(start, stop - start));
    if (read && *read) {
      batch.records.push_back(std::move(*read).value());
      batch.offsets.push_back(base + start);
    } else if (read) {
      const std::string err = read->error().full();
      kWatchLog.warn("skipping an unreadable jsonl line",
                     {{"path", where}, {"offset", base + start}, {"err", err}});
      ++batch.unreadable;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

support::Result<std::optional<WatchBatch>> read_new_records(const std::filesystem::path& path,
                                                            std::int64_t cursor, bool codex,
                                                            std::uint64_t limit, MissingFile missing) {
  using Nothing = std::optional<WatchBatch>;
  const std::string where = path.string();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (missing == MissingFile::fails) {
      return support::failure(io_error(errno, "failed to read jsonl metadata"));
    }
    return Nothing();
  }
  if (!S_ISREG(info.st_mode)) return support::failure("jsonl is not a regular file: " + where);
  const std::int64_t length = static_cast<std::int64_t>(info.st_size);
  if (length < cursor) {
    kWatchLog.warn("jsonl shrank; resetting cursor for full re-read", {{"path", where}});
    cursor = 0;
  }
  if (length == cursor) return Nothing();

  // Never blocking: the path may have become a FIFO or a device since the
  // look above, and what was opened is checked again.
  job::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return support::failure(io_error(errno, "failed to open jsonl"));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return support::failure(io_error(errno, "failed to open jsonl"));
  if (!S_ISREG(opened.st_mode)) return support::failure("jsonl is not a regular file: " + where);
  if (::lseek(file.get(), static_cast<off_t>(cursor), SEEK_SET) < 0) {
    return support::failure(io_error(errno, "failed to seek jsonl"));
  }
  const auto wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(length - cursor), limit);
  TRY(auto tail, read_up_to(file.get(), static_cast<std::size_t>(wanted)));

  const auto last_feed = tail.rfind('\n');
  if (last_feed == std::string::npos) {
    // Short of the limit this is a line still being written. At the limit it
    // is one line longer than any read may take: pass over it once it ends.
    if (tail.size() < limit) return Nothing();
    TRY(auto after, end_of_line(file.get(), cursor + static_cast<std::int64_t>(tail.size())));
    if (!after) return Nothing();
    kWatchLog.warn("skipping a jsonl line longer than the read limit",
                   {{"path", where}, {"offset", cursor}, {"bytes", *after - cursor}});
    WatchBatch batch;
    batch.next_cursor = *after;
    batch.unreadable = 1;
    return Nothing(std::move(batch));
  }
  const std::string_view complete(tail.data(), last_feed + 1);
  WatchBatch batch;
  batch.next_cursor = cursor + static_cast<std::int64_t>(complete.size());
  if (codex) {
    batch.lines = read_rollout_lines_at(complete, static_cast<std::uint64_t>(cursor), where, &batch.unreadable);
  } else {
    read_transcript_lines(complete, static_cast<std::uint64_t>(cursor), where, batch);
  }
  return Nothing(std::move(batch));
}

}  // namespace session_log::import
