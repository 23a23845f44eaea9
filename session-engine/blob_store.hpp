#pragma once
// The content-addressed blob store: one flat directory of files named by the
// SHA-256 of their bytes (see blob_name.hpp).
//
// The file system is the whole store: no index, no metadata file, no lock.
// The same bytes stored twice under one extension are one file, and a name,
// once it exists, always means the same bytes, so sessions share blobs and
// deleting a session never deletes one. A blob comes into place complete, by
// renaming a synced staging file, or not at all; readers never see a partial
// blob and a crash never leaves a short file under a content name. The
// directory is synced after the rename (and the folders created for it into
// their parents), so that a stored blob outlasts a power loss; both writers
// take the `FileSync` to do it with.
//
// Storing bytes that are already there writes nothing but refreshes the
// blob's modification time: the unreferenced-blob sweep judges age by it, and
// a blob just named again must not look old.
//
// Everything here is blocking file I/O; callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "session-engine/staging_file.hpp"
#include "support/error.hpp"
#include "support/file_sync.hpp"
#include "support/hash.hpp"

namespace session_engine::blobs {

// Held while a blob name is refreshed or put in place, and by the sweep while
// it checks a blob's time once more and deletes it: so a blob that is named
// again during a sweep is either refreshed before the check (and kept) or
// deleted before the refresh (and then written afresh), never lost between.
std::mutex& name_lock();

// Stores `content` in `dir` (created with its parents when missing) under the
// extension `extension` (lower case, no dot) and returns the blob name.
// Failures: "cannot create blob directory", "cannot write {staging path}",
// "cannot finalize {blob path}", each with the system's error as cause; a
// failed store leaves nothing behind. An extension that `is_blob_extension`
// refuses fails before any file is touched.
support::Result<std::string> put_bytes(
    const std::filesystem::path& dir, std::span<const std::uint8_t> content,
    std::string_view extension, const support::FileSync& sync = support::system_file_sync());
support::Result<std::string> put_bytes(
    const std::filesystem::path& dir, std::string_view content, std::string_view extension,
    const support::FileSync& sync = support::system_file_sync());

// One blob written as a stream, chunk by chunk, up to a byte limit; memory use
// does not grow with its size. Dropping a writer that has not finished
// removes its staging file. After any failed `write` the writer only refuses:
// its file no longer matches its hash, so the caller drops it.
class BlobWriter {
 public:
  // Creates `dir` when missing and opens a staging file in it. Failures:
  // "cannot create blob directory", "cannot open {staging path}".
  static support::Result<BlobWriter> create(
      std::filesystem::path dir, std::string extension, std::uint64_t limit,
      const support::FileSync& sync = support::system_file_sync());

  BlobWriter(BlobWriter&&) noexcept = default;
  BlobWriter& operator=(BlobWriter&&) noexcept = default;

  // Appends the next chunk. A chunk that takes the total over the limit is
  // neither hashed nor written and fails with "larger than the {limit} byte
  // limit" (then `over_limit()` holds); a total of exactly the limit is fine.
  // An I/O failure is "cannot write blob" with the cause.
  support::Result<void> write(std::span<const std::uint8_t> chunk);
  support::Result<void> write(std::string_view chunk);

  // Syncs the staging file ("cannot flush blob"), renames it to its blob
  // name and syncs the directory ("cannot finalize {blob path}"), or removes
  // it when that blob is already stored. Consumes the writer: its staging file is gone or in place
  // afterwards, whatever the outcome.
  support::Result<std::string> finish() &&;

  // Whether a write was refused for going over the limit, so that the caller
  // can answer "too large" rather than report a failure of its own.
  bool over_limit() const { return state_ == State::over_limit; }
  // Where the bytes are written until `finish`: what an upload records as in
  // flight, so that a sweep can remove the file a crash leaves behind.
  const std::filesystem::path& staging_path() const { return staging_.path(); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t size() const { return count_; }

 private:
  enum class State { writing, over_limit, broken };

  BlobWriter(std::filesystem::path dir, std::string extension, std::uint64_t limit,
             StagingFile staging);

  std::filesystem::path dir_;
  std::string extension_;
  StagingFile staging_;
  support::Sha256 hash_;
  std::uint64_t count_ = 0;
  std::uint64_t limit_;
  State state_ = State::writing;
};

}  // namespace session_engine::blobs
