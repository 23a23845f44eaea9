#pragma once
// Making what was written reach the disk: a file's data, and a directory's
// entries.
//
// Writing and renaming only reach the page cache. After a power loss a file
// holds what was synced, and a name created, renamed or removed in a
// directory survives only once that directory was synced too. So a file put
// in place by renaming is durable after three steps, in order: sync its data,
// rename, sync the directory. A new folder's own name lives in its parent.
//
// Code that must be durable takes a `const FileSync&`, as it takes a clock,
// so that tests can see what is synced and when.

#include <filesystem>

#include "support/error.hpp"

namespace support {

class FileSync {
 public:
  virtual ~FileSync() = default;

  // Waits until the data written to the open file `fd` has reached the disk
  // (its size included, not its times). The error is the system's message.
  virtual Result<void> data(int fd) const = 0;

  // Waits until the entries of the directory `dir` have reached the disk.
  // The error is the system's message.
  virtual Result<void> directory(const std::filesystem::path& dir) const = 0;
};

// Syncs through the operating system. A file system that cannot sync a
// directory at all (EINVAL) keeps its entries as well as it can; that counts
// as done.
const FileSync& system_file_sync();

// Who may enter the folders `create_directories_durably` creates: anyone the
// umask allows, or the owner alone (0700 whatever the umask), for folders
// that hold conversations, configuration or files a user handed over.
enum class NewFolders { umask, owner_only };

// Creates `dir` and any missing parents, then syncs the parent of each folder
// it created, outermost first, so that the new folders outlast a power loss.
// Folders that already exist are left alone; one created meanwhile by someone
// else is theirs to sync. The error is the system's message.
Result<void> create_directories_durably(const std::filesystem::path& dir, const FileSync& sync,
                                        NewFolders access = NewFolders::umask);

// The same for a folder that is its owner's alone (0700 whatever the umask)
// when this call creates it, while its missing parents get the umask's mode:
// the state directory and the session store, which hold keys and
// conversations, under the user's ordinary folders. A folder that already
// exists keeps its mode; one that is no folder (links followed) fails with
// "Not a directory".
Result<void> create_private_directory(const std::filesystem::path& dir,
                                      const FileSync& sync = system_file_sync());

}  // namespace support
