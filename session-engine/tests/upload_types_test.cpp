/*
 * Checks the upload type table from both directions. mime_for_extension takes the type from a file
 * name's last extension, ignoring case, and refuses any other extension with a request error that
 * lists the allowed ones. extension_for_mime maps back only from exact, case-sensitive type
 * strings, and the first matching row wins. The last test sends every row through both lookups.
 */
#include "session-engine/upload_types.hpp"

#include <gtest/gtest.h>

namespace session_engine::blobs {
namespace {

// The allowed list as it ends every refusal message: eleven extensions, matching the table size
// checked in the round-trip test.
constexpr const char* kAllowed = "allowed: png, jpg, jpeg, gif, webp, avif, bmp, pdf, txt, md, csv";

TEST(MimeForExtension, GivesLowerCasedExtensionAndType) {
  struct Case {
    const char* name;
    const char* file_name;
    const char* extension;
    const char* mime;
  };
  const Case cases[] = {
      {"png", "shot.png", "png", "image/png"},
      {"upper case", "SHOT.PNG", "png", "image/png"},
      {"jpg", "a.jpg", "jpg", "image/jpeg"},
      {"jpeg", "a.b.JPeG", "jpeg", "image/jpeg"},
      {"gif", "a.gif", "gif", "image/gif"},
      {"webp", "a.webp", "webp", "image/webp"},
      {"avif", "a.avif", "avif", "image/avif"},
      {"bmp", "a.bmp", "bmp", "image/bmp"},
      {"pdf", "paper.pdf", "pdf", "application/pdf"},
      {"txt", "notes.txt", "txt", "text/plain; charset=utf-8"},
      {"md", "README.md", "md", "text/markdown; charset=utf-8"},
      {"csv", "table.csv", "csv", "text/csv; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the text after the last dot counts, lowercased, so "a.b.JPeG" gives "jpeg" and
    // "SHOT.PNG" gives "png".
    auto match = mime_for_extension(c.file_name);
    ASSERT_TRUE(match) << match.error().full();
    EXPECT_EQ(match.value().extension, c.extension);
    EXPECT_EQ(match.value().mime, c.mime);
  }
}

TEST(MimeForExtension, RefusesOtherTypesListingTheAllowedOnes) {
  struct Case {
    const char* name;
    const char* file_name;
    std::string message;
  };
  // A name with no dot, or one ending in a dot, has an empty extension, which the message prints
  // as "a . file".
  const Case cases[] = {
      {"last extension counts", "backup.tar.gz",
       std::string("cannot upload a .gz file; ") + kAllowed},
      {"no dot", "Makefile", std::string("cannot upload a . file; ") + kAllowed},
      {"ends with a dot", "draft.", std::string("cannot upload a . file; ") + kAllowed},
      {"svg", "logo.SVG", std::string("cannot upload a .svg file; ") + kAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto match = mime_for_extension(c.file_name);
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().full(), c.message);
    EXPECT_EQ(match.error().kind(), support::ErrorKind::request);
  }
}

TEST(ExtensionForMime, MatchesWholeTypeFirstRowWins) {
  struct Case {
    const char* name;
    const char* mime;
    std::optional<std::string_view> extension;
  };
  // Text types match only with their charset suffix, so plain "text/markdown" finds nothing; a
  // type shared by two rows gives the extension of the earlier row.
  const Case cases[] = {
      {"jpeg gives the first row", "image/jpeg", "jpg"},
      {"markdown with charset", "text/markdown; charset=utf-8", "md"},
      {"csv", "text/csv; charset=utf-8", "csv"},
      {"pdf", "application/pdf", "pdf"},
      {"markdown without charset", "text/markdown", std::nullopt},
      {"plain without charset", "text/plain", std::nullopt},
      {"svg", "image/svg+xml", std::nullopt},
      {"case matters", "IMAGE/PNG", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension_for_mime(c.mime), c.extension);
  }
}

TEST(UploadTypes, EveryRowRoundTripsThroughBothLookups) {
  for (const auto& row : upload_types()) {
    SCOPED_TRACE(std::string(row.extension));
    // The file name is rebuilt from each row's own extension, so the forward lookup sees exactly
    // the text the table holds.
    auto match = mime_for_extension(std::string("file.") + std::string(row.extension));
    ASSERT_TRUE(match);
    EXPECT_EQ(match.value().mime, row.mime);
    auto back = extension_for_mime(row.mime);
    ASSERT_TRUE(back);
    // "jpeg" shares its type with "jpg", which comes first.
    EXPECT_EQ(*back, row.extension == "jpeg" ? "jpg" : row.extension);
  }
  // Eleven rows against twelve accepted spellings in the first test, because "jpg" and "jpeg"
  // share one type.
  EXPECT_EQ(upload_types().size(), 11u);
}

}  // namespace
}  // namespace session_engine::blobs
