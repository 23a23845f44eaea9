/*
 * Gathers every blob name that the catalog and each session log refer to. It then lists the blob
 * directory once and deletes each old regular file that nothing names. Dot-prefixed entries are
 * treated as staging files, which are kept while an upload row records their path. Last, it
 * removes the staging files of abandoned in-flight uploads and clears their rows. Each deletion
 * goes through `remove_if_old`, which reads the time again under the blob store's name lock.
 * `Engine::sweep_blobs` runs the whole sweep as blocking work.
 */
#include "session-engine/engine/blob_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

#include "session-engine/blob_store.hpp"
#include "session-engine/engine/engine_impl.hpp"
#include "session-log/catalog/uploads.hpp"
#include "session-log/session_db.hpp"
#include "session-log/store.hpp"
#include "support/blocking.hpp"
#include "support/utf8.hpp"

namespace session_engine::engine {
namespace {

namespace fs = std::filesystem;

// Wraps an errno value as an error carrying the system's message for it; callers add the context.
support::Error sweep_os_error(int code) { return support::Error(std::system_category().message(code)); }

// Keeps the nanoseconds, so the comparison with the cut-off is not rounded to whole seconds.
support::Clock::SystemTime modified_at(const struct stat& info) {
  return support::Clock::SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                                    std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// Deleter for the directory stream, so every early return from the listing loop closes it.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// removed: the file was unlinked. young: it was refreshed past the cut-off since the listing.
// gone: it vanished or is no longer a regular file, which is neither counted nor an error.
enum class Removal { removed, young, gone };

// Reads the entry's time once more and deletes it if it is still an old
// regular file; under the blob store's name lock, so no refresh of the name
// falls between the two. `size` becomes the size at deletion.
support::Result<Removal> remove_if_old(const fs::path& path, std::string_view name,
                                       support::Clock::SystemTime cut_off, const SweepSeams& seams,
                                       std::uint64_t& size) {
  std::lock_guard lock(blobs::name_lock());
  struct stat info {};
  // lstat rather than stat, so a link put under the name is judged as a link and left alone.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Removal::gone;
    return support::failure(sweep_os_error(errno));
  }
  if (!S_ISREG(info.st_mode)) return Removal::gone;
  // A time after the cut-off means the name was stored or refreshed since the listing. Because the
  // lock is held, no refresh can land between this check and the unlink.
  if (modified_at(info) > cut_off) return Removal::young;
  if (seams.under_name_lock) seams.under_name_lock(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Removal::gone;
    return support::failure(sweep_os_error(errno));
  }
  // The size comes from this second lstat, so the report counts what was actually deleted.
  size = static_cast<std::uint64_t>(info.st_size);
  return Removal::removed;
}

}  // namespace

support::Result<SweepReport> sweep_blob_store(session_log::Catalog& catalog,
                                              const session_log::SessionStore& store,
                                              support::Duration age, bool dry_run,
                                              const support::Clock& clock, const SweepSeams& seams) {
  // 1-2. Every reference, before anything is deleted.
  TRY(auto referenced, session_log::catalog::referenced_blobs(catalog).context(
                           "cannot list blobs the catalog refers to"));
  // A session whose log cannot be opened or read fails the sweep here, before anything is deleted.
  TRY(const auto sessions, store.list_sessions());
  for (const auto& id : sessions) {
    auto log = store.open(id);
    if (!log) {
      return support::failure(std::move(log).assume_error().context(
          fmt::format("cannot open session {} while sweeping", id.to_string())));
    }
    TRY(auto names, log.value()->referenced_blobs());
    referenced.insert(names.begin(), names.end());
  }

  // 3. The cut-offs, saturated: an age beyond the clock's range deletes nothing.
  const support::Clock::SystemTime file_cut_off = support::saturating_sub(clock.now_system(), age);

  // 4. Uploads in flight.
  TRY(const auto abandoned, session_log::catalog::abandoned_uploads(catalog, file_cut_off));
  // The listing without a cut-off gives the staging path of every upload row. Those files are
  // skipped in the directory pass whatever their age; the old rows in `abandoned` are handled in
  // step 6.
  TRY(const auto in_flight_rows, session_log::catalog::abandoned_uploads(catalog, std::nullopt));
  std::set<fs::path> in_flight;
  for (const auto& row : in_flight_rows) in_flight.insert(fs::path(row.staging));

  // 5. The blob directory.
  SweepReport report;
  report.dry_run = dry_run;
  const fs::path dir = store.blobs_dir();
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  // A missing blob directory is not an error: the loop below does not run, and only abandoned
  // uploads are reported.
  if (!listing && errno != ENOENT) {
    return support::failure(sweep_os_error(errno).context("cannot list the blob store"));
  }
  while (listing) {
    // errno is cleared first because readdir returns null both at the end and on failure; only a
    // set errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return support::failure(sweep_os_error(errno).context("cannot read the blob store"));
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW makes a link be seen as itself, so it is skipped below rather than
    // judged by its target.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // deleted since the listing
      return support::failure(sweep_os_error(errno).context("cannot read the blob store"));
    }
    // A stray directory or link is not a blob: left alone, so it can never
    // make every sweep fail.
    if (!S_ISREG(info.st_mode)) continue;
    // First age check, on the listing's time; it is repeated under the lock before any deletion.
    if (modified_at(info) > file_cut_off) {
      ++report.too_young;
      continue;
    }
    // The name is decoded lossily for lookups and messages, while the path keeps the raw bytes so
    // that the right file is deleted.
    const std::string name = support::decode_utf8_lossy(raw);
    const fs::path path = dir / raw;
    // A staging file is kept only when an upload row records exactly `dir / raw`. A blob is kept
    // when any reference names it. For example, an old unnamed blob falls through to deletion,
    // while an old staging file of a recorded upload is skipped.
    const bool staging = raw.front() == '.';
    if (staging ? in_flight.count(path) > 0 : referenced.count(name) > 0) continue;

    // In a dry run this size from the listing is what gets reported, and nothing is deleted.
    std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (!dry_run) {
      if (seams.before_delete) seams.before_delete(name);
      // On removal, `size` is overwritten with the size read under the lock.
      auto removed = remove_if_old(path, name, file_cut_off, seams, size);
      if (!removed) {
        return support::failure(std::move(removed).assume_error().context(
            staging ? fmt::format("cannot delete partial {}", name) : fmt::format("cannot delete blob {}", name)));
      }
      // A refresh between the listing and the recheck moves the entry to too_young, and it is
      // kept.
      if (removed.value() == Removal::young) {
        ++report.too_young;
        continue;
      }
      // A file that vanished or changed type meanwhile is not counted at all.
      if (removed.value() == Removal::gone) continue;
    }
    report.bytes += size;
    ++(staging ? report.partials : report.blobs);
  }

  // 6. Uploads abandoned in flight; their staging files were left above.
  for (const auto& row : abandoned) {
    // Each abandoned upload counts as a partial, even in a dry run; its staging file's size is not
    // added to `bytes`.
    ++report.partials;
    if (dry_run) continue;
    ::unlink(row.staging.c_str());  // may be gone already
    // The row is cleared after the unlink, whose result is ignored. A clearing failure ends the
    // sweep, and deletions already made stay done.
    TRY(session_log::catalog::clear_upload_in_flight(catalog, row.id));
  }
  return report;
}

boost::asio::awaitable<support::Result<SweepReport>> Engine::sweep_blobs(support::Duration age,
                                                                        bool dry_run) {
  // The lambda captures its own copies of the catalog handle and the store, so the blocking work
  // does not reach back through `impl_`. The real clock and no seams are used.
  auto sweep = [catalog = impl_->catalog, store = impl_->store, age, dry_run] {
    return sweep_blob_store(*catalog, store, age, dry_run);
  };
  co_return co_await support::blocking(std::move(sweep));
}

}  // namespace session_engine::engine
