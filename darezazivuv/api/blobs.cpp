/*
 * Serves one file of the blob store. The name is checked first; the file is then opened and
 * measured on the blocking pool, the catalog is asked for the name it was uploaded under, and a
 * 200 response is built whose body is a FileBody. One OpenFile is shared between the open step and
 * each pending read, so its descriptor stays open until the last holder drops it. FileBody reads
 * with pread at its own running offset, so no shared file position is involved.
 */
#include "darezazivuv/api/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "session-engine/blob_name.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-log/catalog/uploads.hpp"
#include "support/blocking.hpp"

namespace darezazivuv::api {

namespace {

// The longest extension is_served_blob_name accepts; a longer one gets a 400 before any file is
// touched.
constexpr std::size_t kMaxServedExtension = 8;
// Bytes per frame: a 600 KiB blob goes out as frames of 256, 256 and 88 KiB.
constexpr std::size_t kBlobChunk = 256 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};
// Matched exactly and case-sensitively against the text after the name's first '.'.
constexpr ContentType kBlobTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"md", "text/markdown; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"csv", "text/csv; charset=utf-8"},
};

// An open file closed when dropped.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  // The moved-from object is left holding -1, so only the new owner closes the descriptor.
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, one chunk per frame, each read on the blocking pool.
class FileBody final : public tunnel::ResponseBody {
 public:
  FileBody(std::shared_ptr<OpenFile> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}

  boost::asio::awaitable<support::Result<std::optional<tunnel::BodyFrame>>> next() override {
    // sent_ counts the bytes already delivered; once it equals size_ the body ends, so a
    // zero-length blob ends on the first call.
    if (sent_ == size_) co_return std::nullopt;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlobChunk, size_ - sent_));
    // The lambda holds its own shared_ptr and copies of the offset and length, so it stays valid
    // while it runs on the blocking pool.
    auto read = [file = file_, offset = sent_, want]() -> support::Result<std::string> {
      std::string chunk(want, '\0');
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so it loops until the chunk is full and retries
      // on EINTR.
      while (got < want) {
        const auto n =
            ::pread(file->fd(), chunk.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          return support::failure(std::error_code(errno, std::system_category()).message());
        // A blob never changes once in place; a shorter file is a failure,
        // never a short body under a longer content-length.
        if (n == 0) return support::failure("blob file ended before its length");
        got += static_cast<std::size_t>(n);
      }
      return chunk;
    };
    auto reading = support::blocking(std::move(read));
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::move(chunk).error();
    // On success the chunk is always `want` bytes long, so sent_ never passes size_.
    sent_ += chunk.value().size();
    co_return tunnel::BodyFrame{tunnel::DataFrame{std::move(chunk).value()}};
  }
  std::optional<std::uint64_t> known_size() const override { return size_; }

 private:
  std::shared_ptr<OpenFile> file_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
};

// The RFC 5987 attr-char set: these bytes go into filename* as they are, and every other byte is
// percent-encoded.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct Opened {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
};
// The file opened, or ENOENT's answer, or the system's text.
std::variant<Opened, ErrorAnswer> open_blob(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ErrorAnswer{404, "no such blob"};
    return ErrorAnswer{500, std::error_code(errno, std::system_category()).message()};
  }
  // Wrapped at once so the early returns below still close the descriptor.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return ErrorAnswer{500, std::error_code(errno, std::system_category()).message()};
  }
  // A directory or other non-regular file under the name answers as if absent.
  if (!S_ISREG(info.st_mode)) return ErrorAnswer{404, "no such blob"};
  // The size is taken from the open descriptor, the same file the reads will use.
  return Opened{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

bool is_served_blob_name(std::string_view name) {
  if (!session_engine::blobs::is_blob_name(name)) return false;
  // Counts the characters after the first '.': for a name ending ".jpeg" that is 4, within the
  // limit of 8.
  return name.size() - name.find('.') - 1 <= kMaxServedExtension;
}

std::string_view blob_content_type(std::string_view extension) {
  for (const auto& entry : kBlobTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

std::string content_disposition(std::string_view content_type, std::string_view file_name) {
  const bool inline_shown = content_type.starts_with("image/") || content_type.starts_with("text/");
  std::string value = inline_shown ? "inline" : "attachment";
  value += "; filename=\"";
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(file_name[i]);
    // A non-ASCII lead byte and its 10xxxxxx continuation bytes become one '_': "é" (C3 A9) turns
    // into a single '_'.
    if (c >= 0x80) {
      // One underscore per character: skip the continuation bytes.
      value += '_';
      while (i + 1 < file_name.size() &&
             (static_cast<unsigned char>(file_name[i + 1]) & 0xC0) == 0x80)
        ++i;
    } else if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      value += '_';
    } else {
      value += static_cast<char>(c);
    }
  }
  value += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A second pass over the raw bytes: "a b" becomes "a%20b" and "é" becomes "%C3%A9".
  for (unsigned char c : file_name) {
    if (is_attr_char(c)) {
      value += static_cast<char>(c);
    } else {
      value += '%';
      value += kHex[c >> 4];
      value += kHex[c & 0xF];
    }
  }
  return value;
}

boost::asio::awaitable<http::Response> blob(Call& call) {
  const std::string name(call.param("name"));
  // The check runs before the name is joined to the blobs folder or looked up in the catalog.
  if (!is_served_blob_name(name)) co_return plain_text(400, "malformed blob name");
  const std::string_view type =
      blob_content_type(std::string_view(name).substr(name.find('.') + 1));

  auto engine = call.state.engine;
  // Both open and fstat run on the blocking pool, off the I/O threads.
  auto open = [path = engine->blobs_dir() / name] { return open_blob(path); };
  auto opening = support::blocking(std::move(open));
  auto opened = co_await std::move(opening);
  // 404 when the file is absent or not a regular file, 500 for any other system failure.
  if (auto* refused = std::get_if<ErrorAnswer>(&opened)) co_return to_response(std::move(*refused));
  auto& file = std::get<Opened>(opened);

  // A failed look-up costs only the file name, never the blob.
  auto look_up = [catalog = engine->catalog(), name] {
    return session_log::catalog::blob_filename(*catalog, name);
  };
  auto looking = support::blocking(std::move(look_up));
  auto file_name = co_await std::move(looking);

  http::Response response;
  response.head.status = 200;
  auto& headers = response.head.headers;
  headers.push_back({"content-type", std::string(type)});
  // A long immutable cache suits the blobs, which never change once in place.
  headers.push_back({"cache-control", "public, max-age=31536000, immutable"});
  headers.push_back({"content-security-policy", "default-src 'none'; sandbox"});
  headers.push_back({"x-content-type-options", "nosniff"});
  // content-disposition is sent only when the look-up both succeeded and found a name; otherwise
  // it is left out.
  if (file_name && file_name.value()) {
    headers.push_back({"content-disposition", content_disposition(type, *file_name.value())});
  }
  // The fstat size becomes the body's known_size, so the length is fixed before the first read.
  response.body = std::make_unique<FileBody>(std::move(file.file), file.size);
  co_return response;
}

}  // namespace darezazivuv::api
