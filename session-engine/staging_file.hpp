#pragma once
// A blob being written under its staging name, removed unless it is renamed
// into place.
//
// Ownership of the file on disk follows the object: destroying a staging file
// that was opened but never renamed unlinks it, so every early return of a
// failed write cleans up after itself. Errors carry only the operating
// system's text; the blob store adds what it was doing and which path.
//
// Syncing goes through the `FileSync` it is given: the data before the
// rename, the directory after it.

#include <cstdint>
#include <filesystem>
#include <span>

#include "support/error.hpp"
#include "support/file_sync.hpp"

namespace session_engine::blobs {

class StagingFile {
 public:
  // A staging file at `path`, not created yet, synced through `sync` (which
  // must outlive it).
  explicit StagingFile(std::filesystem::path path,
                       const support::FileSync& sync = support::system_file_sync())
      : path_(std::move(path)), sync_(&sync) {}
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&& other) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  const std::filesystem::path& path() const { return path_; }

  // Creates the file for writing (0666 less the umask). Fails when anything,
  // a symbolic link included, already has its name: a staging name is new
  // each time, so a file there is someone else's and is left alone.
  support::Result<void> open();

  // The same, readable by its owner only (0600).
  support::Result<void> open_private();

  // Writes all of `bytes` after what was written before.
  support::Result<void> write(std::span<const std::uint8_t> bytes);

  // Waits until the data written has reached the disk, so that a crash after
  // the rename cannot leave a short file under a content name.
  support::Result<void> sync();

  // Closes the file, renames it to `target`, replacing any file there, and
  // syncs the directory that holds `target`, so that the new name outlasts a
  // power loss. Once renamed the file is no longer ours to remove, even when
  // the directory sync then fails.
  support::Result<void> rename_to(const std::filesystem::path& target);

  // Closes and removes the file now; a failure to remove it is ignored.
  void discard();

 private:
  void close();
  support::Result<void> create(unsigned mode);

  std::filesystem::path path_;
  const support::FileSync* sync_;
  int fd_ = -1;
  bool owned_ = false;  // the file exists on disk and is ours to remove
};

}  // namespace session_engine::blobs
