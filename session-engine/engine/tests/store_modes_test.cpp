// What the store leaves on disk is its owner's alone: the conversations in
// the session logs, the catalog's MCP headers and environment values, and the
// files users uploaded are never readable by other local accounts, whatever
// umask the daemon was started with.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session-engine/blob_store.hpp"
#include "session-engine/engine/tests/engine_fixture.hpp"

namespace engine_test {
namespace {

using boost::asio::awaitable;

struct SeenMode {
  std::string name;
  std::filesystem::path path;
  unsigned mode;
  unsigned expected;
};

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 01000;  // no such file: matches no mode
  return info.st_mode & 07777;
}

// Restores the process's umask when the test ends, pass or fail.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskFor() { ::umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

class StoreModes : public EngineFixture {};

TEST_F(StoreModes, FoldersAreOwnerOnlyAndFilesOwnerReadWriteUnderAUmaskOf022) {
  UmaskFor umask(022);
  const auto id = support::new_uuid_v7();
  std::vector<SeenMode> seen;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(id, work_dir(), claude::ClaudeOptions{}, std::nullopt,
                                           Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    const auto root = engine.store_root();
    const auto blobs = engine.blobs_dir();
    auto shown = session_engine::blobs::put_bytes(blobs, std::string_view("shown"), "txt");
    CO_ASSERT_TRUE(shown.has_value());
    auto upload = session_engine::blobs::BlobWriter::create(blobs, "png", 1024);
    CO_ASSERT_TRUE(upload.has_value());
    CO_ASSERT_TRUE(upload.value().write(std::string_view("uploaded")).has_value());
    const auto staging = upload.value().staging_path();
    const unsigned staging_mode = mode_of(staging);
    auto uploaded = std::move(upload).value().finish();
    CO_ASSERT_TRUE(uploaded.has_value());

    // Read while the session is open, so that the write-ahead files exist.
    const auto session_db = root / (id.to_string() + ".db");
    const auto at = [](std::string name, std::filesystem::path path, unsigned expected) {
      const unsigned mode = mode_of(path);
      return SeenMode{std::move(name), std::move(path), mode, expected};
    };
    seen = {
        at("store root", root, 0700),
        at("blob folder", blobs, 0700),
        at("catalog", root / "catalog.db", 0600),
        at("catalog -wal", root / "catalog.db-wal", 0600),
        at("catalog -shm", root / "catalog.db-shm", 0600),
        at("session log", session_db, 0600),
        at("session log -wal", session_db.string() + "-wal", 0600),
        at("session log -shm", session_db.string() + "-shm", 0600),
        at("blob put whole", blobs / shown.value(), 0600),
        SeenMode{"upload being written", staging, staging_mode, 0600},
        at("upload in place", blobs / uploaded.value(), 0600),
    };
  });
  ASSERT_FALSE(seen.empty());
  for (const auto& entry : seen) {
    SCOPED_TRACE(entry.name + ": " + entry.path.string());
    EXPECT_EQ(entry.mode, entry.expected) << std::oct << entry.mode;
  }
}

}  // namespace
}  // namespace engine_test
