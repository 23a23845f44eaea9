/*
 * Stores blobs under names derived from their SHA-256, either from a whole buffer (put_bytes) or
 * chunk by chunk (BlobWriter). Both hash the content, write it to a private staging file beside
 * the blobs, sync it and rename it to its content name. If a regular file of that name already
 * exists, only its modification time is refreshed, and the new copy is either not written or
 * discarded. A BlobWriter goes through create, any number of write calls, then finish on an
 * rvalue.
 */
#include "session-engine/blob_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "session-engine/blob_name.hpp"
#include "session-engine/path_display.hpp"
#include "support/utf8.hpp"

namespace session_engine::blobs {
namespace {

support::Result<void> check_extension(std::string_view extension) {
  if (is_blob_extension(extension)) return support::success();
  return support::failure(
      fmt::format("invalid blob extension \"{}\"", support::decode_utf8_lossy(extension)));
}

// Refreshes the modification time of the blob at `path`; false when there is
// no such blob or it cannot be touched, and the caller then writes it afresh
// (which gives it a new time too). Only a regular file counts: anything else
// under a content name is not a blob, and the rename over it fails and says so.
bool refresh_existing(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link to a regular file counts too; utimensat with null times sets
  // both times to now.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

support::Result<void> create_blob_directory(const std::filesystem::path& dir,
                                           const support::FileSync& sync) {
  return support::create_directories_durably(dir, sync, support::NewFolders::owner_only)
      .context("cannot create blob directory");
}

support::Result<StagingFile> open_staging(const std::filesystem::path& dir,
                                          std::string_view context,
                                          const support::FileSync& sync) {
  // Each call makes a new staging name, so concurrent writers in one directory never share a
  // staging file.
  StagingFile staging(dir / staging_name(), sync);
  // Blobs hold what users uploaded and what agents showed them.
  auto opened = staging.open_private();
  if (!opened) {
    return support::failure(
        std::move(opened).error().context(fmt::format("{} {}", context, display(staging.path()))));
  }
  return staging;
}

std::string name_of(support::Sha256& hash, std::string_view extension) {
  return blob_name(support::to_hex(hash.finish()), extension);
}

support::Error blob_too_large(std::uint64_t limit) {
  return support::Error(fmt::format("larger than the {} byte limit", limit));
}

}  // namespace

std::mutex& name_lock() {
  static std::mutex lock;
  return lock;
}

support::Result<std::string> put_bytes(const std::filesystem::path& dir,
                                       std::span<const std::uint8_t> content,
                                       std::string_view extension, const support::FileSync& sync) {
  TRY(check_extension(extension));
  support::Sha256 hash;
  hash.update(content);
  std::string name = name_of(hash, extension);
  auto final_path = dir / name;
  {
    std::lock_guard lock(name_lock());
    // When the blob already exists, nothing is written and the directory is not even created.
    if (refresh_existing(final_path)) return name;
  }

  TRY(create_blob_directory(dir, sync));
  TRY(auto staging, open_staging(dir, "cannot write", sync));
  auto written = staging.write(content);
  // The sync runs only after a successful write, so whichever step failed first is the error
  // reported.
  if (written) written = staging.sync();
  if (!written) {
    return support::failure(std::move(written).error().context(
        fmt::format("cannot write {}", display(staging.path()))));
  }
  // The lock is already released here, so writing and renaming the staging file happen outside it.
  auto renamed = staging.rename_to(final_path);
  if (!renamed) {
    return support::failure(
        std::move(renamed).error().context(fmt::format("cannot finalize {}", display(final_path))));
  }
  return name;
}

support::Result<std::string> put_bytes(const std::filesystem::path& dir, std::string_view content,
                                       std::string_view extension, const support::FileSync& sync) {
  return put_bytes(dir,
                   std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                   extension, sync);
}

BlobWriter::BlobWriter(std::filesystem::path dir, std::string extension, std::uint64_t limit,
                       StagingFile staging)
    : dir_(std::move(dir)),
      extension_(std::move(extension)),
      staging_(std::move(staging)),
      limit_(limit) {}

support::Result<BlobWriter> BlobWriter::create(std::filesystem::path dir, std::string extension,
                                               std::uint64_t limit, const support::FileSync& sync) {
  TRY(check_extension(extension));
  TRY(create_blob_directory(dir, sync));
  TRY(auto staging, open_staging(dir, "cannot open", sync));
  return BlobWriter(std::move(dir), std::move(extension), limit, std::move(staging));
}

support::Result<void> BlobWriter::write(std::span<const std::uint8_t> chunk) {
  // The over_limit and broken states are sticky: once either is set, every later write and finish
  // fails the same way.
  if (state_ == State::over_limit) return support::failure(blob_too_large(limit_));
  if (state_ == State::broken) {
    return support::failure(support::Error("an earlier write failed").context("cannot write blob"));
  }
  // The size is compared against the room left, so count_ plus the chunk cannot overflow and
  // count_ never exceeds limit_. With a limit of 10 and a count of 8, a 2-byte chunk fits and
  // fills the blob, while a 3-byte chunk fails.
  if (chunk.size() > limit_ - count_) {
    state_ = State::over_limit;
    return support::failure(blob_too_large(limit_));
  }
  // The chunk is counted and hashed before it is written; if the write fails, the writer is marked
  // broken, so the partial hash never names a blob.
  count_ += chunk.size();
  hash_.update(chunk);
  auto written = staging_.write(chunk);
  if (!written) {
    state_ = State::broken;
    return support::failure(std::move(written).error().context("cannot write blob"));
  }
  return support::success();
}

support::Result<void> BlobWriter::write(std::string_view chunk) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

support::Result<std::string> BlobWriter::finish() && {
  // Taken out of the writer, the staging file is removed on every early
  // return below, and the spent writer's drop removes nothing.
  StagingFile staging = std::move(staging_);
  if (state_ == State::over_limit) return support::failure(blob_too_large(limit_));
  if (state_ == State::broken) {
    return support::failure(support::Error("an earlier write failed").context("cannot write blob"));
  }
  // Only a writer whose every write succeeded gets this far, and its data is synced before the
  // name is computed.
  auto synced = staging.sync();
  if (!synced) return support::failure(std::move(synced).error().context("cannot flush blob"));

  std::string name = name_of(hash_, extension_);
  auto final_path = dir_ / name;
  std::unique_lock lock(name_lock());
  // If the same content is already stored, the staging copy is dropped and the existing name is
  // returned.
  if (refresh_existing(final_path)) {
    lock.unlock();
    staging.discard();
    return name;
  }
  lock.unlock();
  auto renamed = staging.rename_to(final_path);
  if (!renamed) {
    return support::failure(
        std::move(renamed).error().context(fmt::format("cannot finalize {}", display(final_path))));
  }
  return name;
}

}  // namespace session_engine::blobs
