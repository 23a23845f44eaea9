/*
 * Copies a stored blob into a per-session uploads tree below the store root through directory
 * descriptors, so no link below the root is followed. materialize_upload_blocking opens the root
 * and walks uploads, the session id and the blob-name prefix with open_child_dir. It then copies
 * into an exclusively created temporary, syncs it, renames it onto the file name and returns the
 * canonical path. materialize_upload runs that same work through support::blocking.
 */
#include "darezazivuv/api/materialize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "session-engine/engine/engine.hpp"
#include "support/blocking.hpp"

namespace darezazivuv::api {

namespace {

// substr clamps to this length, so a blob name shorter than this is used whole.
constexpr std::size_t kBlobPrefix = 12;

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

support::Error failed(std::string_view what, int error) {
  return support::Error(os_text(error)).context(std::string(what));
}

// A descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, which closes it on destruction; the directory
  // walk below relies on this to release each parent.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The directory `name` in `parent`, made when missing, opened without
// following a link; the errno otherwise.
std::variant<Fd, int> open_child_dir(int parent, const std::string& name) {
  // EEXIST is accepted so an earlier copy's directory is reused; openat then refuses a link
  // (O_NOFOLLOW) or a non-directory (O_DIRECTORY) at that name.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno;
  return dir;
}

// Copies `source` into the new file `target`; the errno on failure.
int copy_all(int source, int target) {
  char buffer[64 * 1024];
  for (;;) {
    const auto n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // write may take fewer bytes than asked, so the chunk is written until all n are out; a read
    // or write interrupted by a signal is retried.
    for (ssize_t written = 0; written < n;) {
      const auto w = ::write(target, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += w;
    }
  }
}

}  // namespace

std::string materialize_temporary_name() {
  return ".materialize-" + support::new_uuid_v4().to_string() + ".tmp";
}

support::Result<std::filesystem::path> materialize_upload_blocking(
    const std::filesystem::path& store_root, const std::filesystem::path& blobs_dir,
    const support::Uuid& session_id, std::string_view blob, std::string_view file_name,
    const std::string& temporary) {
  constexpr std::string_view kDirFailure = "cannot create uploads directory";
  constexpr std::string_view kCopyFailure = "cannot materialize upload";
  const std::string session = session_id.to_string();
  const std::string prefix(blob.substr(0, kBlobPrefix));

  // Links above the store root are the user's own layout and are followed.
  Fd root(::open(store_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return failed(kDirFailure, errno);
  Fd dir = std::move(root);
  for (const std::string& name : {std::string("uploads"), session, prefix}) {
    auto child = open_child_dir(dir.get(), name);
    if (auto* error = std::get_if<int>(&child)) return failed(kDirFailure, *error);
    // The parent's descriptor moves into `child` and is closed at the end of this pass.
    dir = std::move(std::get<Fd>(child));
  }

  Fd source(::open((blobs_dir / std::string(blob)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return failed(kCopyFailure, errno);
  // Made here, never reused: a file or a link planted at the name refuses the
  // copy rather than being written through or into.
  Fd target(::openat(dir.get(), temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!target) return failed(kCopyFailure, errno);
  const std::string name(file_name);
  int error = copy_all(source.get(), target.get());
  // Each step runs only after the earlier ones succeeded; syncing before the rename flushes the
  // data before the name can show it.
  if (error == 0 && ::fsync(target.get()) != 0) error = errno;
  if (error == 0 && ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return failed(kCopyFailure, error);
  }

  std::error_code resolve_error;
  // The path is rebuilt from names, so links above the store root are resolved here as well.
  auto path =
      std::filesystem::canonical(store_root / "uploads" / session / prefix / name, resolve_error);
  if (resolve_error) {
    return support::Error(resolve_error.message()).context("cannot resolve a materialized upload");
  }
  return path;
}

boost::asio::awaitable<support::Result<std::filesystem::path>> materialize_upload(
    const session_engine::engine::Engine& engine, support::Uuid session_id, std::string blob,
    std::string file_name) {
  auto work = [root = engine.store_root(), blobs = engine.blobs_dir(), session_id,
               blob = std::move(blob), file_name = std::move(file_name)] {
    // The default temporary name is drawn here, on the blocking pool, so each call gets a fresh
    // one.
    return materialize_upload_blocking(root, blobs, session_id, blob, file_name);
  };
  auto running = support::blocking(std::move(work));
  co_return co_await std::move(running);
}

}  // namespace darezazivuv::api
