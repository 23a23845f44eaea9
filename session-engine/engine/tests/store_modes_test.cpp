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
#include "support/tests/file_modes.hpp"

namespace engine_test {
namespace {

using boost::asio::awaitable;

struct SeenMode {
  std::string name;
  std::filesystem::path path;
  unsigned mode;
  unsigned expected;
};

using support::testing::UmaskFor;
using support::testing::entry_mode_of;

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
    const unsigned staging_mode = entry_mode_of(staging);
    auto uploaded = std::move(upload).value().finish();
    CO_ASSERT_TRUE(uploaded.has_value());

    // Read while the session is open, so that the write-ahead files exist.
    const auto session_db = root / (id.to_string() + ".db");
    const auto at = [](std::string name, std::filesystem::path path, unsigned expected) {
      const unsigned mode = entry_mode_of(path);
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

// Databases an older run left readable by others (it made them before they
// were owner-only, or it was killed with its write-ahead files in place) are
// tightened when they are opened, the write-ahead files beside them too.
// SQLite gives an empty -wal or -shm the database's mode by itself; one with
// content, as a killed run leaves it, keeps whatever mode it has.
TEST_F(StoreModes, DatabaseFilesAnOlderRunLeftOpenAreOwnerOnlyOnceOpened) {
  UmaskFor umask(022);
  const auto id = support::new_uuid_v7();
  const auto image = dir_.path() / "killed-run";
  std::vector<std::string> names;  // below the store root
  std::filesystem::path root;
  // The files as a run killed while the session was open leaves them.
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(opened, engine.open_session(id, work_dir(), claude::ClaudeOptions{}, std::nullopt,
                                           Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    root = engine.store_root();
    std::filesystem::create_directories(image);
    for (const std::string db : {std::string("catalog.db"), id.to_string() + ".db"}) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        names.push_back(db + suffix);
        std::filesystem::copy_file(root / names.back(), image / names.back());
      }
    }
  });
  ASSERT_EQ(names.size(), 6u);
  for (const auto& name : names) {
    std::filesystem::copy_file(image / name, root / name,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(root / name, std::filesystem::perms(0644));
    ASSERT_EQ(entry_mode_of(root / name), 0644u) << name;
    ASSERT_GT(std::filesystem::file_size(root / name), 0u) << name;
  }

  std::vector<SeenMode> seen;
  run_engine([&](engine::Engine& engine) -> awaitable<void> {
    AWAIT_INTO(attached, engine.attach(id, claude::ClaudeOptions{}));
    CO_ASSERT_TRUE(attached.has_value() && attached.value().has_value());
    for (const auto& name : names) seen.push_back({name, root / name, entry_mode_of(root / name), 0600});
  });
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& entry : seen) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.mode, entry.expected) << std::oct << entry.mode;
  }
}

}  // namespace
}  // namespace engine_test
