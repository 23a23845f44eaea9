#include "session-engine/staging_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace session_engine::blobs {
namespace {

support::Error os_error(int error) { return support::Error(std::system_category().message(error)); }

}  // namespace

StagingFile::StagingFile(StagingFile&& other) noexcept
    : path_(std::move(other.path_)),
      sync_(other.sync_),
      fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    sync_ = other.sync_;
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

StagingFile::~StagingFile() { discard(); }

support::Result<void> StagingFile::open() { return create(0666); }

support::Result<void> StagingFile::open_private() { return create(0600); }

support::Result<void> StagingFile::create(unsigned mode) {
  close();
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return support::failure(os_error(errno));
  fd_ = fd;
  owned_ = true;
  return support::success();
}

support::Result<void> StagingFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::failure(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return support::success();
}

support::Result<void> StagingFile::sync() { return sync_->data(fd_); }

support::Result<void> StagingFile::rename_to(const std::filesystem::path& target) {
  close();
  if (::rename(path_.c_str(), target.c_str()) != 0) return support::failure(os_error(errno));
  owned_ = false;
  // Until its directory is synced, the rename may be lost at a power cut
  // while a record naming the blob, synced later, survives it.
  auto parent = target.parent_path();
  return sync_->directory(parent.empty() ? std::filesystem::path(".") : parent);
}

void StagingFile::discard() {
  close();
  if (owned_) {
    ::unlink(path_.c_str());
    owned_ = false;
  }
}

void StagingFile::close() {
  // The data was synced before any rename that matters; a failing close of a
  // file about to be removed or renamed has nothing left to report.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace session_engine::blobs
