/*
 * Exercises the content-addressed blob store: put_bytes writes a whole buffer, while
 * BlobWriter::create, write and finish stream chunks under a byte limit, and both name the result
 * by the hex SHA-256 of the bytes plus the extension. Bytes go first to a staging file in the blob
 * directory, which is then renamed to the final name. The tests therefore check what the directory
 * holds after each step: failures and dropped writers leave no staging file, and storing content
 * that is already there keeps the old file but refreshes its modification time. A recording
 * FileSync checks the order of syncs.
 */
#include "session-engine/blob_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "session-engine/tests/temp_dir.hpp"
#include "support/tests/recording_sync.hpp"

namespace session_engine::blobs {
namespace {

using session_engine::testing::entries;
using session_engine::testing::TempDir;

// sha256("hello") and sha256("").
const std::string kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The upload route's limit.
constexpr std::uint64_t kUploadLimit = 33'554'432;

// Reads the file as raw bytes; a file that cannot be opened yields an empty string, because the
// failed stream gives an empty range.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// When stat fails this fails the current test but still returns a zeroed struct, so callers
// compare against zeros instead of reading garbage.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Sets the modification time of `path` back by a day.
void age(const std::filesystem::path& path) {
  // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
  // modification time to now minus 86400 seconds with zero nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class BlobStore : public ::testing::Test {
 protected:
  // Declared before dir_, whose initialiser reads it, so member initialisation order matters here.
  TempDir temp_;
  // Two levels that do not exist yet: every write creates them.
  std::filesystem::path dir_ = temp_.path() / "store" / "blobs";
};

TEST_F(BlobStore, PutBytesNamesByDigestAndCreatesTheDirectory) {
  auto name = put_bytes(dir_, std::string_view("hello"), "txt");
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_EQ(name.value(), kHelloDigest + ".txt");
  EXPECT_EQ(read_file(dir_ / name.value()), "hello");
  EXPECT_EQ(entries(dir_), std::set<std::string>{name.value()});
}

// A blob reaches the disk whole and under its name: its folders are synced
// into their parents as they are made, the data is synced while still under
// the staging name, and the blob directory is synced once the name is there.
TEST_F(BlobStore, BothWritersSyncDataBeforeTheRenameAndTheDirectoryAfterIt) {
  using Kind = support::testing::RecordingSync::Synced::Kind;
  struct Case {
    const char* name;
    std::function<support::Result<std::string>(const support::FileSync&)> store;
  };
  // Both writers must meet the same expectations; the streaming case sends hello in two chunks, so
  // the order of syncs cannot depend on how the bytes arrive.
  const Case cases[] = {
      {"put_bytes",
       [&](const support::FileSync& sync) {
         return put_bytes(dir_, std::string_view("hello"), "txt", sync);
       }},
      {"stream",
       [&](const support::FileSync& sync) -> support::Result<std::string> {
         TRY(auto writer, BlobWriter::create(dir_, "txt", 100, sync));
         TRY(writer.write(std::string_view("hel")));
         TRY(writer.write(std::string_view("lo")));
         return std::move(writer).finish();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the store makes both levels missing again, so every case records the same two
    // directory syncs.
    std::filesystem::remove_all(temp_.path() / "store");
    support::testing::RecordingSync sync;
    auto name = c.store(sync);
    ASSERT_TRUE(name) << name.error().full();
    const auto synced = sync.synced();
    ASSERT_EQ(synced.size(), 4u);

    EXPECT_EQ(synced[0].kind, Kind::directory);
    EXPECT_EQ(synced[0].path, temp_.path());
    EXPECT_EQ(synced[0].entries, std::set<std::string>{"store"});
    EXPECT_EQ(synced[1].kind, Kind::directory);
    EXPECT_EQ(synced[1].path, temp_.path() / "store");
    EXPECT_EQ(synced[1].entries, std::set<std::string>{"blobs"});

    EXPECT_EQ(synced[2].kind, Kind::data);
    EXPECT_EQ(synced[2].path.parent_path(), dir_);
    // rfind with position 0 can only match at the start, so this checks that the file name begins
    // with .staging-.
    EXPECT_EQ(synced[2].path.filename().string().rfind(".staging-", 0), 0u) << synced[2].path;
    EXPECT_EQ(synced[2].content, "hello") << "synced before it was all written";

    EXPECT_EQ(synced[3].kind, Kind::directory);
    EXPECT_EQ(synced[3].path, dir_);
    // When the blob directory is synced it already lists only the final name, so the staging file
    // was renamed before that sync.
    EXPECT_EQ(synced[3].entries, std::set<std::string>{name.value()}) << "synced before the rename";
  }
}

TEST_F(BlobStore, EmptyContentIsABlob) {
  auto name = put_bytes(dir_, std::string_view(), "txt");
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_EQ(name.value(), kEmptyDigest + ".txt");
  EXPECT_EQ(stat_of(dir_ / name.value()).st_size, 0);
}

TEST_F(BlobStore, SameBytesTwiceAreWrittenOnceAndTheirTimeRefreshed) {
  auto first = put_bytes(dir_, std::string_view("hello"), "png");
  ASSERT_TRUE(first);
  auto path = dir_ / first.value();
  age(path);
  auto before = stat_of(path);

  auto second = put_bytes(dir_, std::string_view("hello"), "png");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), first.value());
  auto after = stat_of(path);
  // The same inode shows the existing blob was kept and not replaced by a rename; age set its
  // mtime back a day, so an mtime more than an hour newer shows the second put refreshed it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the blob was rewritten";
  EXPECT_GT(after.st_mtime, before.st_mtime + 3600);
  EXPECT_EQ(entries(dir_).size(), 1u);
}

TEST_F(BlobStore, SameBytesUnderTwoExtensionsShareTheDigest) {
  ASSERT_TRUE(put_bytes(dir_, std::string_view("hello"), "png"));
  ASSERT_TRUE(put_bytes(dir_, std::string_view("hello"), "jpg"));
  EXPECT_EQ(entries(dir_), (std::set<std::string>{kHelloDigest + ".jpg", kHelloDigest + ".png"}));
}

TEST_F(BlobStore, ForgedExtensionsAreRefusedBeforeTouchingTheDisk) {
  // Each extension breaks a different rule: empty, climbing out, a slash, upper case and a leading
  // dot.
  for (const char* extension : {"", "../../escape", "png/x", "PNG", ".png"}) {
    SCOPED_TRACE(extension);
    auto put = put_bytes(dir_, std::string_view("hello"), extension);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().full(), std::string("invalid blob extension \"") + extension + "\"");
    EXPECT_FALSE(BlobWriter::create(dir_, extension, 10));
  }
  // The store was never created, so the extension is checked before any directory is made.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "store"));
}

TEST_F(BlobStore, DirectoryThatCannotBeCreatedFailsBothWriters) {
  // A plain file where the first missing level should go makes directory creation fail with Not a
  // directory. put_bytes is checked on its full chain, the writer only on its top message.
  std::ofstream(temp_.path() / "store") << "a file where a directory should be";
  auto put = put_bytes(dir_, std::string_view("hello"), "txt");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().full(), "cannot create blob directory: Not a directory");
  auto writer = BlobWriter::create(dir_, "txt", 10);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "cannot create blob directory");
}

TEST_F(BlobStore, FailedRenameLeavesNothingBehind) {
  // A non-empty directory squats on the content name, so the rename fails.
  std::filesystem::create_directories(dir_ / (kHelloDigest + ".txt") / "inside");
  auto put = put_bytes(dir_, std::string_view("hello"), "txt");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "cannot finalize " + (dir_ / (kHelloDigest + ".txt")).string());
  // The finalize message plus one cause beneath it.
  EXPECT_EQ(put.error().chain().size(), 2u);

  auto writer = BlobWriter::create(dir_, "txt", 10);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer.value().write(std::string_view("hello")));
  auto finished = std::move(writer.value()).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), put.error().message());
  // Only the squatting directory remains: neither writer left its staging file behind after the
  // failed rename.
  EXPECT_EQ(entries(dir_), std::set<std::string>{kHelloDigest + ".txt"});
}

// Holds the file size limit of the process low for one scope, so that writes
// past it fail with "File too large" instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored before the limit is lowered, so there is no moment when a write past it
    // could end the process. Only the soft limit changes, so the unchanged hard limit lets the
    // destructor raise it back.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit low = old_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  // Restores the limit first, then the old signal handler, the reverse of the constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int);
};

TEST_F(BlobStore, FailedWritesRemoveTheirStagingFile) {
  // Made before the limit, this creates the directory and leaves the one blob expected at the end.
  ASSERT_TRUE(put_bytes(dir_, std::string_view("x"), "txt"));  // the directory exists
  {
    FileSizeLimit limit(4);
    // Twenty bytes against a four-byte file limit: the write to the staging file fails, and the
    // message names that staging path.
    auto put = put_bytes(dir_, std::string_view("more than four bytes"), "txt");
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().message().starts_with("cannot write " + dir_.string() + "/.staging-"))
        << put.error().full();
    EXPECT_EQ(put.error().chain().back(), "File too large");

    auto writer = BlobWriter::create(dir_, "txt", 100);
    ASSERT_TRUE(writer);
    // four fills the four-byte file limit exactly; five! then fails at the filesystem even though
    // the writer's own limit of 100 is far off.
    ASSERT_TRUE(writer.value().write(std::string_view("four")));
    auto written = writer.value().write(std::string_view("five!"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().full(), "cannot write blob: File too large");
    // The file no longer matches the hash, so the writer will not finish.
    EXPECT_FALSE(writer.value().write(std::string_view("x")));
    EXPECT_FALSE(std::move(writer.value()).finish());
  }
  // Only the blob from before the limit remains, so both failed attempts removed their staging
  // files.
  EXPECT_EQ(entries(dir_).size(), 1u);
}

TEST_F(BlobStore, StreamMatchesPutBytes) {
  auto writer = BlobWriter::create(dir_, "txt", 5);
  ASSERT_TRUE(writer) << writer.error().full();
  ASSERT_TRUE(writer.value().write(std::string_view("he")));
  // An empty chunk is accepted and changes neither the digest nor the file.
  ASSERT_TRUE(writer.value().write(std::string_view("")));
  ASSERT_TRUE(writer.value().write(std::string_view("llo")));
  auto name = std::move(writer.value()).finish();
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_EQ(name.value(), kHelloDigest + ".txt");
  EXPECT_EQ(read_file(dir_ / name.value()), "hello");
  EXPECT_EQ(entries(dir_), std::set<std::string>{name.value()});
}

TEST_F(BlobStore, StreamOfExactlyTheUploadLimitIsAcceptedOneByteMoreIsNot) {
  // One-mebibyte chunks: 32 of them add up to exactly kUploadLimit, so each loop ends on the limit
  // with no partial chunk.
  const std::string chunk(1 << 20, 'z');
  {
    auto writer = BlobWriter::create(dir_, "bin", kUploadLimit);
    ASSERT_TRUE(writer);
    for (std::uint64_t sent = 0; sent < kUploadLimit; sent += chunk.size()) {
      ASSERT_TRUE(writer.value().write(chunk));
    }
    auto over = writer.value().write(std::string_view("z"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full(), "larger than the 33554432 byte limit");
    EXPECT_TRUE(writer.value().over_limit());
    EXPECT_EQ(entries(dir_).size(), 1u) << "the staging file stays until the writer is dropped";
  }
  // Leaving the scope drops the writer, which removes its staging file while the directory stays.
  EXPECT_TRUE(entries(dir_).empty());

  auto writer = BlobWriter::create(dir_, "bin", kUploadLimit);
  ASSERT_TRUE(writer);
  for (std::uint64_t sent = 0; sent < kUploadLimit; sent += chunk.size()) {
    ASSERT_TRUE(writer.value().write(chunk));
  }
  // A stream that ends exactly on the limit is not over it and finishes into a file of exactly
  // kUploadLimit bytes.
  EXPECT_FALSE(writer.value().over_limit());
  auto name = std::move(writer.value()).finish();
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_EQ(stat_of(dir_ / name.value()).st_size, static_cast<off_t>(kUploadLimit));
  EXPECT_EQ(entries(dir_), std::set<std::string>{name.value()});
}

TEST_F(BlobStore, ChunkCrossingTheLimitIsNotWrittenAtAll) {
  auto writer = BlobWriter::create(dir_, "txt", 4);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer.value().write(std::string_view("hel")));
  // hel plus lo would make five bytes against a limit of four, so the whole chunk is refused
  // instead of its first byte being written. After that even an empty write fails, and finish
  // reports the limit.
  EXPECT_FALSE(writer.value().write(std::string_view("lo")));
  EXPECT_FALSE(writer.value().write(std::string_view("")));
  auto finished = std::move(writer.value()).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().full(), "larger than the 4 byte limit");
  EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(BlobStore, DroppedWriterLeavesNothing) {
  {
    auto writer = BlobWriter::create(dir_, "txt", 100);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer.value().write(std::string_view("partial")));
    EXPECT_EQ(entries(dir_).size(), 1u);
    EXPECT_EQ(entries(dir_).begin()->rfind(".staging-", 0), 0u);
    // The staging file is removed once, when moved goes out of scope; the blob directory itself is
    // kept.
    BlobWriter moved = std::move(writer.value());  // the moved-from writer removes nothing
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_TRUE(entries(dir_).empty());
}

// The writer names its staging file: it holds the bytes written so far, lies
// in the blob directory, and is gone once the blob is finished.
TEST_F(BlobStore, WriterNamesItsStagingFile) {
  auto writer = BlobWriter::create(dir_, "txt", 100);
  ASSERT_TRUE(writer);
  // Copied out before finish consumes the writer, so the path can still be checked afterwards.
  const std::filesystem::path staging = writer.value().staging_path();
  EXPECT_EQ(staging.parent_path(), dir_);
  ASSERT_TRUE(writer.value().write(std::string_view("hello")));
  EXPECT_EQ(read_file(staging), "hello");
  auto name = std::move(writer.value()).finish();
  ASSERT_TRUE(name);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(read_file(dir_ / name.value()), "hello");
}

// A staging file is always new: whatever already has its name (a file, or a
// link to one elsewhere) makes the open fail and is left as it was.
TEST_F(BlobStore, StagingNeverOpensANameThatIsTaken) {
  struct Case {
    const char* name;
    bool link;
    bool is_private;
  };
  const Case cases[] = {
      {"a file", false, false},
      {"a link", true, false},
      {"a file, private", false, true},
      {"a link, private", true, true},
  };
  std::filesystem::create_directories(dir_);
  const auto victim = temp_.path() / "victim";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(victim) << "victim's own"; }
    const auto path = dir_ / ".staging-taken.tmp";
    // Clears the previous case's entry so that create_symlink and copy_file do not meet an
    // existing name.
    std::filesystem::remove(path);
    if (c.link) {
      std::filesystem::create_symlink(victim, path);
    } else {
      std::filesystem::copy_file(victim, path);
    }
    {
      StagingFile staging(path);
      // Both openers must refuse an existing name, whether a copy or a symlink to victim, and the
      // destructor at the end of this block must leave it in place.
      EXPECT_FALSE(c.is_private ? staging.open_private() : staging.open());
    }
    EXPECT_EQ(read_file(victim), "victim's own");
    EXPECT_EQ(std::filesystem::is_symlink(path), c.link);
    // read_file follows the link, so in link cases this also reads victim through the staging
    // name.
    EXPECT_EQ(read_file(path), "victim's own") << "the staging file's drop removed what it never made";
  }
}

TEST_F(BlobStore, StreamOfStoredContentKeepsTheBlobAndRefreshesItsTime) {
  auto stored = put_bytes(dir_, std::string_view("hello"), "txt");
  ASSERT_TRUE(stored);
  auto path = dir_ / stored.value();
  age(path);
  auto before = stat_of(path);

  auto writer = BlobWriter::create(dir_, "txt", 100);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer.value().write(std::string_view("hello")));
  auto name = std::move(writer.value()).finish();
  ASSERT_TRUE(name);
  EXPECT_EQ(name.value(), stored.value());
  auto after = stat_of(path);
  // Streaming content that is already stored behaves like put_bytes: the same inode, a newer
  // mtime, and a single entry.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_mtime, before.st_mtime + 3600);
  EXPECT_EQ(entries(dir_), std::set<std::string>{name.value()});
}

}  // namespace
}  // namespace session_engine::blobs
