/*
 * Tests the uploads tables. Duplicate uploads of the same session, blob and file name keep the
 * first row. The tests also cover the ordering of each lookup, the strict time cutoff for
 * abandoned in-flight uploads, and the error messages for corrupt ids in in-flight rows. In-flight
 * rows are started through `begin_upload` while the fixture clock advances, so their start stamps
 * are known exactly. Corrupt rows are planted with raw SQL.
 */
#include "session-log/catalog/uploads.hpp"

#include <gtest/gtest.h>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;

// Two sessions, so lookups by session can be seen to exclude the other's uploads.
const support::Uuid kA = support::Uuid::parse("00000000-0000-7000-8000-00000000000a").value();
const support::Uuid kB = support::Uuid::parse("00000000-0000-7000-8000-00000000000b").value();

class CatalogUploads : public CatalogTest {};

// Builds an upload row. The size of five billion bytes is beyond what 32 bits can hold, so
// comparing rows after a read shows the full value is stored.
UploadRow upload(const support::Uuid& session, const char* blob, const char* filename,
                 const char* created_at) {
  return {.session_id = session,
          .blob = blob,
          .filename = filename,
          .mime = "image/png",
          .size_bytes = 5'000'000'000,
          .path = std::string("uploads/") + filename,
          .created_at = created_at};
}

// The second insert differs in mime type, size and time but shares session, blob and file name, so
// it is ignored and the first row is the only one listed.
TEST_F(CatalogUploads, SameSessionBlobAndNameIsOneRowTheFirst) {
  const auto first = upload(kA, "b1.png", "cat.png", "2026-03-01T12:00:00+00:00");
  auto again = first;
  again.mime = "image/other";
  again.size_bytes = 1;
  again.created_at = "2026-03-01T12:00:09+00:00";
  ASSERT_TRUE(catalog::insert_upload(catalog(), first));
  ASSERT_TRUE(catalog::insert_upload(catalog(), again));
  auto rows = catalog::session_uploads(catalog(), kA);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows.value(), std::vector<UploadRow>{first});
}

// The stamps are deliberately out of insertion order: rows[2] at :00, rows[0] at :00.500, rows[1]
// at :01.
TEST_F(CatalogUploads, LookupsByBlobAndSession) {
  const UploadRow rows[] = {
      upload(kA, "b1.png", "z.png", "2026-03-01T12:00:00.500+00:00"),
      upload(kA, "b1.png", "a.png", "2026-03-01T12:00:01+00:00"),
      upload(kA, "b2.png", "m.png", "2026-03-01T12:00:00+00:00"),
      upload(kB, "b3.png", "q.png", "2026-03-01T12:00:00+00:00"),
  };
  for (const auto& row : rows) ASSERT_TRUE(catalog::insert_upload(catalog(), row));

  // A session's uploads sort by time and then file name, which gives rows[2], rows[0], rows[1].
  EXPECT_EQ(catalog::session_uploads(catalog(), kA).value(),
            (std::vector<UploadRow>{rows[2], rows[0], rows[1]}));
  // A session's uploads of one blob sort by file name only, so "a.png" (rows[1]) precedes "z.png"
  // (rows[0]) despite being newer.
  EXPECT_EQ(catalog::session_blob_uploads(catalog(), kA, "b1.png").value(),
            (std::vector<UploadRow>{rows[1], rows[0]}));
  // The blob's earliest upload wins, so "z.png" at :00.500 beats "a.png" at :01. An unknown blob
  // reads as an empty optional.
  EXPECT_EQ(catalog::blob_filename(catalog(), "b1.png").value(), "z.png");
  EXPECT_EQ(catalog::blob_filename(catalog(), "none.png").value(), std::nullopt);
  EXPECT_EQ(catalog::referenced_blobs(catalog()).value(),
            (std::set<std::string>{"b1.png", "b2.png", "b3.png"}));
}

// The first upload starts at the fixture's start and the second 1.5 s later. The cutoff is strict:
// a cutoff equal to a start excludes that upload, and a cutoff one nanosecond later includes it.
TEST_F(CatalogUploads, AbandonedUploadsAreThoseStartedStrictlyBefore) {
  auto first = catalog::begin_upload(catalog(), kA, "a.bin", "/stage/1");
  ASSERT_TRUE(first);
  advance(1500ms);
  auto second = catalog::begin_upload(catalog(), kB, "b.bin", "/stage/2");
  ASSERT_TRUE(second);

  auto all = catalog::abandoned_uploads(catalog(), std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value(),
            (std::vector<InFlightUpload>{
                {first.value(), kA, "a.bin", "/stage/1", "2026-03-01T12:00:00+00:00"},
                {second.value(), kB, "b.bin", "/stage/2", "2026-03-01T12:00:01.500+00:00"}}));

  // `testing::kStart` is the fixture clock's starting instant, which is also the first upload's
  // start.
  const auto start = support::Clock::SystemTime(testing::kStart);
  struct Case {
    const char* name;
    support::Clock::SystemTime before;
    std::size_t count;
  };
  const Case cases[] = {
      {"at the first start", start, 0},
      {"a nanosecond after it", start + 1ns, 1},
      {"at the second start", start + 1500ms, 1},
      {"after both", start + 2s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = catalog::abandoned_uploads(catalog(), c.before);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value().size(), c.count);
  }

  // Clearing the first upload's in-flight row leaves only the second as abandoned.
  ASSERT_TRUE(catalog::clear_upload_in_flight(catalog(), first.value()));
  auto left = catalog::abandoned_uploads(catalog(), std::nullopt);
  ASSERT_TRUE(left);
  ASSERT_EQ(left.value().size(), 1u);
  EXPECT_EQ(left.value()[0].id, second.value());
}

// A corrupt id in either id column of an in-flight row fails the whole read, and the message names
// that column over an underlying cause.
TEST_F(CatalogUploads, CorruptInFlightIdsNameTheirColumn) {
  // (A corrupt upload session id cannot be met: every upload query selects by
  // a well-formed session id.)
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"upload id",
       "INSERT INTO uploads_in_flight VALUES ('bad', '00000000-0000-7000-8000-00000000000a', 'f', "
       "'s', 't')",
       "corrupt in-flight upload id"},
      {"session id",
       "INSERT INTO uploads_in_flight VALUES ('00000000-0000-7000-8000-00000000000a', 'bad', 'f', "
       "'s', 't')",
       "corrupt in-flight session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied first so each case reads only its own bad row.
    ASSERT_TRUE(raw().execute_script(std::string("DELETE FROM uploads_in_flight;") + c.sql));
    auto read = catalog::abandoned_uploads(catalog(), std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_GT(read.error().chain().size(), 1u);
  }
}

}  // namespace
}  // namespace session_log
