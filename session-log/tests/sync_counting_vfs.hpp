/*
 * Wraps SQLite's default VFS so a test can count how often write-ahead logs are synced. The
 * constructor copies the current default VFS, puts its own xOpen in place and registers the copy
 * as the new default. Each file it opens is a `File` header followed by the real VFS's file, and
 * every I/O method forwards to that inner file, with xSync counting first. Connections must be
 * opened while the object lives, and `take_wal_syncs` reads the tally and resets it.
 */
#pragma once
// Counting the syncs SQLite asks of the disk: a VFS that passes every call to
// the default one and counts xSync on write-ahead logs. While a
// `SyncCountingVfs` lives it is the default VFS, so connections opened then
// go through it.
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace session_log::testing {

class SyncCountingVfs {
 public:
  SyncCountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "sync-counting";
    // SQLite allocates szOsFile bytes per open file; the header sits in front, so the real file's
    // storage starts right after it, which is where `real()` points.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    // `open` is static and finds this object again through pAppData.
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    // From here on, SQLite hands every connection opened without a named VFS to this one and keeps
    // a pointer to `vfs_`, so the object must stay where it is; copying is deleted for that
    // reason.
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~SyncCountingVfs() { sqlite3_vfs_unregister(&vfs_); }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  // Syncs of a write-ahead log since the last call.
  int take_wal_syncs() { return wal_syncs_.exchange(0); }

 private:
  struct File {
    sqlite3_file base;
    SyncCountingVfs* owner;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SyncCountingVfs*>(vfs->pAppData);
    auto* counted = of(file);
    counted->owner = self;
    // Only files that SQLite opens with the write-ahead-log flag are counted; database and journal
    // syncs pass through without being tallied.
    counted->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, counted->real(), flags, out_flags);
    // When the real open leaves no methods, none are set here either, so SQLite will not call
    // xClose on a file that never opened.
    counted->base.pMethods = counted->real()->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int sync(sqlite3_file* file, int flags) {
    if (of(file)->wal) ++of(file)->owner->wal_syncs_;
    return of(file)->real()->pMethods->xSync(of(file)->real(), flags);
  }

  // Every other method is the real file's.
#define DZ_FORWARD(name, signature, ...)                                              \
  static int name signature { return of(file)->real()->pMethods->name(__VA_ARGS__); }
  DZ_FORWARD(xClose, (sqlite3_file * file), of(file)->real())
  DZ_FORWARD(xRead, (sqlite3_file * file, void* out, int amount, sqlite3_int64 offset), of(file)->real(), out,
             amount, offset)
  DZ_FORWARD(xWrite, (sqlite3_file * file, const void* in, int amount, sqlite3_int64 offset), of(file)->real(), in,
             amount, offset)
  DZ_FORWARD(xTruncate, (sqlite3_file * file, sqlite3_int64 size), of(file)->real(), size)
  DZ_FORWARD(xFileSize, (sqlite3_file * file, sqlite3_int64* size), of(file)->real(), size)
  DZ_FORWARD(xLock, (sqlite3_file * file, int level), of(file)->real(), level)
  DZ_FORWARD(xUnlock, (sqlite3_file * file, int level), of(file)->real(), level)
  DZ_FORWARD(xCheckReservedLock, (sqlite3_file * file, int* out), of(file)->real(), out)
  DZ_FORWARD(xFileControl, (sqlite3_file * file, int op, void* arg), of(file)->real(), op, arg)
  DZ_FORWARD(xSectorSize, (sqlite3_file * file), of(file)->real())
  DZ_FORWARD(xDeviceCharacteristics, (sqlite3_file * file), of(file)->real())
  DZ_FORWARD(xShmMap, (sqlite3_file * file, int page, int size, int extend, void volatile** out), of(file)->real(),
             page, size, extend, out)
  DZ_FORWARD(xShmLock, (sqlite3_file * file, int offset, int n, int flags), of(file)->real(), offset, n, flags)
  DZ_FORWARD(xShmUnmap, (sqlite3_file * file, int remove), of(file)->real(), remove)
  DZ_FORWARD(xFetch, (sqlite3_file * file, sqlite3_int64 offset, int amount, void** out), of(file)->real(), offset,
             amount, out)
  DZ_FORWARD(xUnfetch, (sqlite3_file * file, sqlite3_int64 offset, void* page), of(file)->real(), offset, page)
#undef DZ_FORWARD
  static void xShmBarrier(sqlite3_file* file) { of(file)->real()->pMethods->xShmBarrier(of(file)->real()); }

  // Version 3 lets SQLite use the shared-memory and memory-map methods; the entries follow the
  // order of sqlite3_io_methods, with `sync` in the xSync slot.
  static constexpr sqlite3_io_methods kMethods = {
      3,         &xClose,         &xRead,     &xWrite,     &xTruncate,        &sync,
      &xFileSize, &xLock,         &xUnlock,   &xCheckReservedLock, &xFileControl, &xSectorSize,
      &xDeviceCharacteristics, &xShmMap, &xShmLock, &xShmBarrier, &xShmUnmap, &xFetch,
      &xUnfetch};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  // It is atomic because connections on several threads may sync at once.
  std::atomic<int> wal_syncs_{0};
};

}  // namespace session_log::testing
