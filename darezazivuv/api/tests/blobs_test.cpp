/*
 * Tests the blob route in two passes. First, names are checked against is_served_blob_name and the
 * route, so a bad name gets 400 before any file lookup and a good but absent one gets 404. Then
 * each case stores bytes through the blob store, adds upload rows under an open session, and
 * fetches the blob by its stored name. The answer's body and its type, caching, security and
 * disposition headers are checked.
 */
#include "darezazivuv/api/blobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/blob_store.hpp"
#include "session-log/catalog/rows.hpp"
#include "session-log/catalog/uploads.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

class BlobsTest : public RouterFixture {};

// 64 lowercase hex digits: the stem a served name needs in front of its extension.
const std::string kHash(64, 'a');

TEST_F(BlobsTest, MalformedNamesAreRefusedBeforeTheDisk) {
  struct Case {
    const char* name;
    std::string blob;
    bool served;
  };
  // The cases pin the rule: exactly 64 lowercase hex digits, one dot, then 1 to 8 lowercase
  // characters with no further dot. "markdown" (8) is served and "abcdefghi" (9) is refused.
  const Case cases[] = {
      {"upper-case hex", std::string(63, 'a') + "A.png", false},
      {"63 digits", std::string(63, 'a') + ".png", false},
      {"65 digits", std::string(65, 'a') + ".png", false},
      {"no extension", kHash, false},
      {"empty extension", kHash + ".", false},
      {"nine characters", kHash + ".abcdefghi", false},
      {"tar.gz", kHash + ".tar.gz", false},
      {"upper-case extension", kHash + ".PNG", false},
      {"a path, percent-encoded", "..%2F" + kHash + ".png", false},
      {"eight characters", kHash + ".markdown", true},
      {"one character", kHash + ".x", true},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(api::is_served_blob_name(c.blob), c.served);
      AWAIT_INTO(answer, send_text(router, request("GET", "/api/v1/blobs/" + c.blob)));
      // A well-formed name that no file holds is 404, whatever else.
      EXPECT_EQ(answer.status, c.served ? 404u : 400u);
      EXPECT_EQ(answer.body, c.served ? "no such blob" : "malformed blob name");
      // Neither a refusal nor a 404 carries cache-control; only served blobs do.
      EXPECT_EQ(answer.header("cache-control"), std::nullopt);
    }
  });
}

TEST_F(BlobsTest, ServedWithTypeCachingSecurityAndFileName) {
  struct Case {
    const char* name;
    std::string extension;
    std::vector<std::string> uploaded_as;  // file names of upload rows, oldest first
    const char* type;
    std::optional<std::string> disposition;
  };
  // The type comes from the extension and decides inline or attachment. The plain filename swaps a
  // quote, a backslash and non-ASCII bytes for underscores, while filename* percent-encodes the
  // UTF-8: "a\"b\\c.md" gives "a_b_c.md" and "a%22b%5Cc.md". Without an upload row there is no
  // disposition.
  const Case cases[] = {
      {"svg inline",
       "svg",
       {"logo.svg"},
       "image/svg+xml",
       "inline; filename=\"logo.svg\"; filename*=UTF-8''logo.svg"},
      {"pdf as an attachment",
       "pdf",
       {"Report.PDF"},
       "application/pdf",
       "attachment; filename=\"Report.PDF\"; filename*=UTF-8''Report.PDF"},
      {"accents and a space",
       "txt",
       {"R\xC3\xA9sum\xC3\xA9 final.txt"},
       "text/plain; charset=utf-8",
       "inline; filename=\"R_sum_ final.txt\"; filename*=UTF-8''R%C3%A9sum%C3%A9%20final.txt"},
      {"a double quote and a backslash",
       "md",
       {"a\"b\\c.md"},
       "text/markdown; charset=utf-8",
       "inline; filename=\"a_b_c.md\"; filename*=UTF-8''a%22b%5Cc.md"},
      {"the oldest row names it",
       "png",
       {"zeta.png", "alpha.png"},
       "image/png",
       "inline; filename=\"zeta.png\"; filename*=UTF-8''zeta.png"},
      {"no row: no disposition", "png", {}, "image/png", std::nullopt},
      {"an unknown extension",
       "markdown",
       {"x.markdown"},
       "application/octet-stream",
       "attachment; filename=\"x.markdown\"; filename*=UTF-8''x.markdown"},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    // A session is opened first because each upload row names a session id.
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), work_dir(), {}, std::nullopt,
                                           engine_test::Driver::claude));
    CO_ASSERT_TRUE(opened.has_value());
    const auto session_id = opened.value()->id();
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Bytes of their own per case, more than one chunk for one of them.
      std::string content = std::string(c.name) + std::to_string(++n);
      if (n == 2) content += std::string(600 * 1024, 'z');
      // The stored value is the blob's served name, hash plus extension, and is used as the
      // request path.
      auto stored = session_engine::blobs::put_bytes(engine.blobs_dir(), content, c.extension);
      CO_ASSERT_TRUE(stored.has_value());
      int minute = 0;
      for (const auto& file_name : c.uploaded_as) {
        // A later row may sort first by name; the oldest still wins.
        const std::string at = "2026-03-01T12:0" + std::to_string(minute++) + ":00+00:00";
        EXPECT_TRUE(session_log::catalog::insert_upload(
                        *engine.catalog(),
                        {session_id, stored.value(), file_name, "x", content.size(), "/p", at})
                        .has_value());
      }
      AWAIT_INTO(answer, send_text(router, request("GET", "/api/v1/blobs/" + stored.value())));
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.body, content);
      EXPECT_EQ(answer.header("content-type"), c.type);
      // 31536000 seconds is 365 days. Marked immutable, since a blob's name is derived from its
      // content.
      EXPECT_EQ(answer.header("cache-control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(answer.header("content-security-policy"), "default-src 'none'; sandbox");
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(answer.header("content-disposition"), c.disposition);
    }
  });
}

}  // namespace
}  // namespace api_test
