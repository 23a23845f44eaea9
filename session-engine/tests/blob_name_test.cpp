/*
 * Checks the naming rules of the blob store: which strings count as a blob name, how blob_path
 * refuses a forged name, and what staging names look like. Each table row runs under SCOPED_TRACE,
 * so a failure names its row.
 */
#include "session-engine/blob_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace session_engine::blobs {
namespace {

// Sixty-four lower-case hex digits; every row below is built from it by adding, cutting or
// changing characters.
const std::string kDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(BlobName, AcceptsOnlyDigestDotShortLowerCaseExtension) {
  struct Case {
    const char* name;
    std::string text;
    bool blob;
  };
  // Together the rows pin the form exactly: 64 lower-case hex digits, one dot, then a lower-case
  // extension of 1 to kMaxExtensionLength characters. A second dot, a slash, a NUL, a leading dot
  // or upper case anywhere is rejected.
  const Case cases[] = {
      {"png blob", kDigest + ".png", true},
      {"digit in extension", kDigest + ".mp4", true},
      {"longest extension", kDigest + "." + std::string(kMaxExtensionLength, 'a'), true},
      {"extension too long", kDigest + "." + std::string(kMaxExtensionLength + 1, 'a'), false},
      {"upper-case digest", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824.png",
       false},
      {"upper-case extension", kDigest + ".PNG", false},
      {"digest one short", kDigest.substr(1) + ".png", false},
      {"digest one long", kDigest + "0.png", false},
      {"non-hex digit", "g" + kDigest.substr(1) + ".png", false},
      {"no extension", kDigest, false},
      {"empty extension", kDigest + ".", false},
      {"two extensions", kDigest + ".tar.gz", false},
      {"climbs out", kDigest + ".png/../../etc/passwd", false},
      {"slash in extension", kDigest + ".p/g", false},
      {"NUL in extension", kDigest + ".p" + std::string(1, '\0') + "g", false},
      {"staging name", ".staging-42-0190e2e4-7c3a-7b6e-8f00-0123456789ab.tmp", false},
      {"hidden", "." + kDigest + ".png", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_blob_name(c.text), c.blob);
  }
}

TEST(BlobName, PathRefusesForgedNamesAsRequestErrors) {
  auto good = blob_path("/store/blobs", kDigest + ".png");
  ASSERT_TRUE(good);
  EXPECT_EQ(good.value(), std::filesystem::path("/store/blobs/" + kDigest + ".png"));

  // A name that fails the check comes back as an error of kind request, with the name quoted in
  // the message, instead of as a joined path.
  auto forged = blob_path("/store/blobs", "../catalog.db");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().full(), "not a blob name: \"../catalog.db\"");
  EXPECT_EQ(forged.error().kind(), support::ErrorKind::request);
}

TEST(BlobName, StagingNamesCarryPidAndFreshUuidV7) {
  // The process id, then a UUID whose version digit is 7 and whose variant digit is 8, 9, a or b,
  // then .tmp.
  std::regex form(
      R"(\.staging-(\d+)-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  std::string first = staging_name();
  std::string second = staging_name();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first, match, form)) << first;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // Two calls in a row must differ, and a staging name must never pass is_blob_name, so the
  // store's name check tells staging files apart from blobs.
  EXPECT_NE(first, second);
  EXPECT_FALSE(is_blob_name(first));
}

}  // namespace
}  // namespace session_engine::blobs
