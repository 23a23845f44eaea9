/*
 * Works out where claude keeps a session's transcript from two environment values and a working
 * directory, and reads such a file into records. `HomeEnvironment::from_process` captures the
 * variables, `claude_home` picks the home, `project_dir_name` turns the cwd into a directory name,
 * and `project_transcript_dir` joins them after checking the session id; `transcript_path` chains
 * all of these. On the reading side, `read_jsonl_from` and `read_records` split bytes at line
 * feeds and pass each line to `read_line`, which goes through `read_line_record` to
 * `parse_record`. Blank and unparseable lines are dropped, so the records come out in file order.
 */
#include "claude-agent-sdk/jsonl_files.hpp"

#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace claude::jsonl {

namespace {

constinit support::log::Logger kJsonlFilesLog("claude::jsonl");

// Bytes asked of the file at a time; a line may span many of them.
constexpr std::size_t kChunk = 64 * 1024;

// A variable that is set but empty gives an empty string, not nullopt; `claude_home` decides what
// that means.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Compares byte ranges directly, so the answer never depends on the C locale the way
// `std::isalnum` can.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A blank line (nullopt) is dropped silently and a line that fails to parse is dropped with a
// debug event, so `records` only ever grows by parsed records.
void read_line(std::string_view line, const std::filesystem::path& path, std::vector<JsonlRecord>& records) {
  auto read = read_line_record(line);
  if (!read) return;
  auto& record = *read;
  if (!record) {
    const std::string err = record.error().full();
    const std::string where = path.string();
    kJsonlFilesLog.debug("skipping unparseable jsonl line", {{"err", err}, {"path", where}});
    return;
  }
  records.push_back(std::move(record).value());
}

support::Error unreadable(const std::filesystem::path& path, int error) {
  return support::Error(std::strerror(error)).context("cannot read transcript " + path.string());
}

}  // namespace

// `repaired` must outlive every later use of `line`, because after the repair `line` views it.
// Trimming comes after the repair, so it always works on valid UTF-8.
std::optional<support::Result<JsonlRecord>> read_line_record(std::string_view line) {
  std::string repaired;
  if (!support::is_valid_utf8(line)) {
    repaired = support::decode_utf8_lossy(line);
    line = repaired;
  }
  line = support::trim(line);  // a carriage return before the line feed goes too
  if (line.empty()) return std::nullopt;
  return parse_record(line);
}

HomeEnvironment HomeEnvironment::from_process() {
  return HomeEnvironment{variable("CLAUDE_CONFIG_DIR"), variable("HOME")};
}

// An empty or non-UTF-8 `CLAUDE_CONFIG_DIR` falls through to `HOME` rather than failing.
std::optional<std::filesystem::path> claude_home(const HomeEnvironment& environment) {
  const auto& config_dir = environment.claude_config_dir;
  if (config_dir && !config_dir->empty() && support::is_valid_utf8(*config_dir)) {
    return std::filesystem::path(*config_dir);
  }
  if (environment.home && support::is_valid_utf8(*environment.home)) {
    return std::filesystem::path(*environment.home) / ".claude";
  }
  return std::nullopt;
}

std::string project_dir_name(const std::filesystem::path& cwd) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(cwd, error);
  // A cwd that cannot be resolved (for example, one that does not exist) is used exactly as given.
  if (error) resolved = cwd;
  const std::string text = support::decode_utf8_lossy(resolved.native());
  std::string name;
  name.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (is_ascii_alnum(byte)) {
      name.push_back(static_cast<char>(byte));
      continue;
    }
    // Runs are not collapsed; each character gets its own hyphen: "/work/my app" gives
    // "-work-my-app", "a  b" gives "a--b", and a two-byte "é" gives a single "-".
    name.push_back('-');
    // One hyphen per character: skip the continuation bytes of this one.
    while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return name;
}

bool is_safe_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id == "." || session_id == "..") return false;
  // The view is given length 3 so that the NUL is part of the set; a plain literal would end at
  // it.
  return session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> project_transcript_dir(const std::filesystem::path& home,
                                                            const std::filesystem::path& cwd,
                                                            std::string_view session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  return home / "projects" / project_dir_name(cwd) / (std::string(session_id) + ".jsonl");
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& cwd, std::string_view session_id,
                                                     const HomeEnvironment& environment) {
  auto home = claude_home(environment);
  if (!home) return std::nullopt;
  return project_transcript_dir(*home, cwd, session_id);
}

support::Result<TranscriptLines> read_jsonl_from(const std::filesystem::path& path, std::uint64_t offset) {
  // Non-blocking, so that a FIFO or a device put at the path cannot hold the
  // thread in open() waiting for a writer; anything but a regular file is
  // refused before the first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return support::failure(unreadable(path, errno));
  // Closes the descriptor on every return below, the failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return support::failure(unreadable(path, errno));
  if (!S_ISREG(info.st_mode)) {
    return support::failure(
        support::Error("not a regular file").context("cannot read transcript " + path.string()));
  }
  TranscriptLines out;
  // Starts at `offset`, so a read that finds no complete line reports `end == offset`.
  out.end = offset;
  std::string pending;  // the bytes after the last line feed read so far
  std::string chunk(kChunk, '\0');
  std::uint64_t position = offset;
  for (;;) {
    // `pread` reads at an explicit position and leaves the descriptor's own offset untouched. At
    // or past the end of the file it returns 0.
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) continue;
      return support::failure(unreadable(path, errno));
    }
    // Bytes still in `pending` at this point are an unfinished last line. They are dropped, and
    // `end` stays before them so a later read from `end` picks them up.
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t feed = data.find('\n'); feed != std::string_view::npos; feed = data.find('\n', start)) {
      // With nothing carried over, the line is parsed straight from the chunk without copying.
      if (pending.empty()) {
        read_line(data.substr(start, feed - start), path, out.records);
      } else {
        pending.append(data.substr(start, feed - start));
        read_line(pending, path, out.records);
        pending.clear();
      }
      // With offset 100 and a chunk "ab\ncd", the feed is at 2 and `end` becomes 103, leaving "cd"
      // pending at position 105. A next chunk "e\n" then completes "cde" and sets `end` to
      // 105+1+1=107.
      out.end = position + feed + 1;
      start = feed + 1;
    }
    pending.append(data.substr(start));
    position += static_cast<std::uint64_t>(got);
  }
  return out;
}

// Unlike `read_jsonl_from`, text after the last line feed counts as a line: "a\nb" yields two
// lines, while "a\n" yields one and then stops on the empty rest.
std::vector<JsonlRecord> read_records(std::string_view text, const std::filesystem::path& path) {
  std::vector<JsonlRecord> records;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    read_line(text.substr(0, feed), path, records);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return records;
}

support::Result<TranscriptLines> read_jsonl_lines(const std::filesystem::path& path) {
  return read_jsonl_from(path, 0);
}

}  // namespace claude::jsonl
