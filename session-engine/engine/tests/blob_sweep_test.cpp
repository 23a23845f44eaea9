#include "session-engine/engine/blob_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "session-engine/blob_store.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/uploads.hpp"
#include "session-log/session_db.hpp"
#include "session-log/store.hpp"
#include "support/db/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_engine::engine::SweepReport;
using session_log::EventPayload;

const support::Uuid kMediaSession = support::Uuid::parse("00000000-0000-7000-8000-0000000000a1").value();
const support::Uuid kUploadSession = support::Uuid::parse("00000000-0000-7000-8000-0000000000a2").value();

// 2026-03-01T12:00:00+00:00.
constexpr support::Clock::SystemTime kNow{1'772'366'400s};
constexpr support::Duration kAge{3'600, 0};
constexpr support::Clock::SystemTime kCutOff = kNow - 3'600s;

class BlobSweep : public ::testing::Test {
 protected:
  BlobSweep() : catalog_clock_(kCutOff - 60s), sweep_clock_(kNow), store_(dir_.path()) {
    catalog_.emplace(session_log::Catalog::open(dir_ / "catalog.db", catalog_clock_).value());
  }

  fs::path blobs() const { return store_.blobs_dir(); }

  // A file in the blob directory last written at `when`.
  void file(const std::string& name, support::Clock::SystemTime when, const std::string& bytes = "12345") {
    fs::create_directories(blobs());
    std::ofstream(blobs() / name, std::ios::binary) << bytes;
    set_time(blobs() / name, when);
  }
  static void set_time(const fs::path& path, support::Clock::SystemTime when) {
    const auto ns = when.time_since_epoch().count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  void log_events(const support::Uuid& id, std::vector<EventPayload> events) {
    auto log = store_.open(id).value();
    for (auto& event : events) ASSERT_TRUE(log->append(std::nullopt, std::move(event)));
  }

  support::Result<SweepReport> sweep(bool dry_run, support::Duration age = kAge,
                                     const session_engine::engine::SweepSeams& seams = {}) {
    return session_engine::engine::sweep_blob_store(*catalog_, store_, age, dry_run, sweep_clock_, seams);
  }

  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(blobs())) names.insert(entry.path().filename());
    return names;
  }

  support::db::testing::TempDir dir_;
  support::ManualClock catalog_clock_;
  support::ManualClock sweep_clock_;
  std::optional<session_log::Catalog> catalog_;
  session_log::SessionStore store_;
};

TEST_F(BlobSweep, DeletesWhatNothingNamesOnceOldEnough) {
  const auto old = kCutOff - 10s;
  // Referenced from one place each.
  EventPayload::Media media;
  media.tool_use_id = "t";
  media.blob = "media.png";
  media.mime = "image/png";
  log_events(kMediaSession, {media});
  EventPayload::UserMessage message;
  message.content = "x";
  session_log::UserUpload sent;
  sent.blob = "sent.pdf";
  message.uploads.push_back(sent);
  log_events(kUploadSession, {message});
  session_log::UploadRow row;
  row.session_id = kUploadSession;
  row.blob = "row.png";
  row.filename = "r.png";
  row.mime = "image/png";
  row.size_bytes = 5;
  row.path = "uploads/r.png";
  row.created_at = "2026-03-01T10:00:00+00:00";
  ASSERT_TRUE(session_log::catalog::insert_upload(*catalog_, row));
  for (const char* name : {"media.png", "sent.pdf", "row.png"}) file(name, old);
  file("orphan.png", old, "1234567");
  file("at-cut-off.png", kCutOff, "123");
  file("young.png", kCutOff + 1ns);
  file("MEDIA.png", old, "1");  // differs from a referenced name only in case
  // Staging files: one no upload owns, one an upload still in flight owns.
  file(".staging-1-a.tmp", old, "12");
  const auto running = blobs() / ".staging-2-b.tmp";
  file(".staging-2-b.tmp", old);
  catalog_clock_.set_system(kCutOff + 1s);
  ASSERT_TRUE(session_log::catalog::begin_upload(*catalog_, kUploadSession, "b.png", running));
  // An upload abandoned before the cut-off, its staging file still there.
  const auto abandoned = blobs() / ".staging-3-c.tmp";
  file(".staging-3-c.tmp", old);
  catalog_clock_.set_system(kCutOff - 1s);
  ASSERT_TRUE(session_log::catalog::begin_upload(*catalog_, kUploadSession, "c.png", abandoned));
  // An abandoned upload whose file is already gone.
  ASSERT_TRUE(session_log::catalog::begin_upload(*catalog_, kUploadSession, "d.png", blobs() / ".gone"));
  // Not blobs at all: never deleted, never counted.
  fs::create_directory(blobs() / "stray-dir");
  set_time(blobs() / "stray-dir", old);
  fs::create_symlink("/etc/hostname", blobs() / "link.png");
  set_time(blobs() / "link.png", old);

  const SweepReport counted{.blobs = 3, .bytes = 7 + 3 + 1 + 2, .partials = 3, .too_young = 1};
  const std::set<std::string> everything = left();

  auto dry = sweep(/*dry_run=*/true);
  ASSERT_TRUE(dry.has_value()) << dry.error().full();
  SweepReport dry_want = counted;
  dry_want.dry_run = true;
  EXPECT_EQ(dry.value(), dry_want);
  EXPECT_EQ(left(), everything);
  EXPECT_EQ(sweep(true).value(), dry_want);  // reported again, nothing changed

  auto real = sweep(/*dry_run=*/false);
  ASSERT_TRUE(real.has_value()) << real.error().full();
  EXPECT_EQ(real.value(), counted);
  EXPECT_EQ(left(), (std::set<std::string>{"media.png", "sent.pdf", "row.png", "young.png",
                                           ".staging-2-b.tmp", "stray-dir", "link.png"}));
  auto rows = session_log::catalog::abandoned_uploads(*catalog_, std::nullopt).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(fs::path(rows[0].staging), running);

  // A second sweep finds nothing left to delete.
  EXPECT_EQ(sweep(false).value(), (SweepReport{.too_young = 1}));
}

TEST_F(BlobSweep, AnUnreadableSessionStopsTheSweepBeforeAnyDeletion) {
  file("orphan.png", kCutOff - 1s);
  fs::create_directories(store_.root());
  std::ofstream(store_.root() / (kMediaSession.to_string() + ".db")) << "not a database, not at all";
  auto swept = sweep(false);
  ASSERT_FALSE(swept.has_value());
  EXPECT_EQ(swept.error().message(), "cannot open session " + kMediaSession.to_string() + " while sweeping");
  EXPECT_TRUE(fs::exists(blobs() / "orphan.png"));
}

TEST_F(BlobSweep, NoBlobDirectoryAndAnAgeBeyondTheClockDeleteNothing) {
  EXPECT_EQ(sweep(false).value(), SweepReport{});
  file("orphan.png", support::Clock::SystemTime{0s});
  ASSERT_TRUE(session_log::catalog::begin_upload(*catalog_, kUploadSession, "d.png", blobs() / ".x"));
  const auto thousand_years = support::parse_duration("1000y").value();
  EXPECT_EQ(sweep(false, thousand_years).value(), (SweepReport{.too_young = 1}));
  EXPECT_TRUE(fs::exists(blobs() / "orphan.png"));
  EXPECT_EQ(session_log::catalog::abandoned_uploads(*catalog_, std::nullopt).value().size(), 1u);
}

TEST_F(BlobSweep, ABlobStoredAgainWhileTheSweepRunsIsKept) {
  // The bytes' blob name is known only once stored; store, then age it.
  const std::string name = session_engine::blobs::put_bytes(blobs(), "hello", "txt").value();
  set_time(blobs() / name, kCutOff - 1s);
  session_engine::engine::SweepSeams seams;
  int calls = 0;
  seams.before_delete = [&](std::string_view chosen) {
    ++calls;
    EXPECT_EQ(chosen, name);
    // Someone names the same bytes again: the store refreshes the blob.
    EXPECT_EQ(session_engine::blobs::put_bytes(blobs(), "hello", "txt").value(), name);
  };
  auto swept = sweep(false, kAge, seams);
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(swept.value(), (SweepReport{.too_young = 1}));
  EXPECT_TRUE(fs::exists(blobs() / name));
}

// The same bytes stored from another thread at the worst moment, after the
// sweep found the blob old once more and before it deletes it: the store
// waits for the deletion and writes the blob afresh, so it is never refreshed
// only to be deleted.
TEST_F(BlobSweep, ABlobStoredAgainAtTheMomentOfDeletionIsWrittenAfresh) {
  const std::string name = session_engine::blobs::put_bytes(blobs(), "hello", "txt").value();
  set_time(blobs() / name, kCutOff - 1s);
  std::thread storer;
  std::optional<support::Result<std::string>> stored;
  session_engine::engine::SweepSeams seams;
  seams.under_name_lock = [&](std::string_view chosen) {
    EXPECT_EQ(chosen, name);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    storer = std::thread([&, done = std::move(done)]() mutable {
      stored = session_engine::blobs::put_bytes(blobs(), "hello", "txt");
      done.set_value();
    });
    // The store cannot finish while the sweep holds the name; had it
    // finished, it would have refreshed the file about to be deleted.
    EXPECT_EQ(finished.wait_for(1s), std::future_status::timeout) << "the store did not wait for the sweep";
  };
  auto swept = sweep(false, kAge, seams);
  ASSERT_TRUE(storer.joinable());
  storer.join();
  ASSERT_TRUE(swept.has_value()) << swept.error().full();
  EXPECT_EQ(swept.value(), (SweepReport{.blobs = 1, .bytes = 5}));
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(stored->value(), name);
  EXPECT_TRUE(fs::exists(blobs() / name));
}

}  // namespace
