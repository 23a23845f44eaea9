/*
 * Tests the upload route and the helpers behind it. upload_file_name cuts a client's file name
 * down to its last component, or refuses it with a 400. The route checks the session, the name and
 * the extension in turn. It streams the body into a blob named by its SHA-256 and extension,
 * records a row in the catalogue, and places a copy under the session's uploads directory, in a
 * folder named by the blob's first 12 characters. materialize_upload_blocking is also called on
 * its own, to check that copies land beside each other, that the returned path is canonical, and
 * that links or files planted in the uploads tree are never written through.
 */
#include "darezazivuv/api/uploads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "darezazivuv/api/materialize.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/blob_store.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/catalog/uploads.hpp"
#include "support/hash.hpp"
#include "support/hex.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
namespace fs = std::filesystem;

// The extensions the route accepts, in the order its refusal text lists them after "allowed: ".
const std::string kAllowed = "png, jpg, jpeg, gif, webp, avif, bmp, pdf, txt, md, csv";

// Concatenates piece `times` times; zero or fewer gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Names are cut to their last path component. Empty, "/", "." and ".." results are refused, as are
// dot files, backslashes and control characters. Controls include C1 ones such as U+0085 and DEL,
// but not U+00A0. Length is measured after composition: 251 x's plus ".png" is 255 bytes and
// passes, while 252 make 256 and fail.
TEST(UploadFileName, Table) {
  struct Case {
    const char* name;
    std::string filename;
    std::optional<std::string> stored;  // none: refused with `reason`
    std::string reason;
  };
  // Each e plus combining acute is 3 bytes but composes to a 2-byte é. So 126 of them make 252 + 4
  // = 256 bytes and are refused, while 125 make 254, and the stored name comes back composed.
  const Case cases[] = {
      {"a path keeps its last part", "notes/today.md", "today.md", ""},
      {"a leading dot component", "./a.png", "a.png", ""},
      {"a trailing slash", "dir/a.png/", "a.png", ""},
      {"empty", "", std::nullopt, "is not a usable file name"},
      {"a lone slash", "/", std::nullopt, "is not a usable file name"},
      {"a lone dot", ".", std::nullopt, "is not a usable file name"},
      {"ends in ..", "a/..", std::nullopt, "is not a usable file name"},
      {"a dot file", ".env", std::nullopt, "must not be empty or start with a dot"},
      {"a dot file in a folder", "docs/.env", std::nullopt,
       "must not be empty or start with a dot"},
      {"a backslash", "a\\b.png", std::nullopt, "contains a control character or a backslash"},
      {"a tab", "a\tb.png", std::nullopt, "contains a control character or a backslash"},
      {"U+0085",
       "a\xC2\x85"
       "b.png",
       std::nullopt, "contains a control character or a backslash"},
      {"U+007F", "a\x7F.png", std::nullopt, "contains a control character or a backslash"},
      {"U+00A0 is no control",
       "a\xC2\xA0"
       "b.png",
       "a\xC2\xA0"
       "b.png",
       ""},
      {"255 bytes", std::string(251, 'x') + ".png", std::string(251, 'x') + ".png", ""},
      {"256 bytes", std::string(252, 'x') + ".png", std::nullopt, "is longer than 255 bytes"},
      // 125 accents: 375 bytes as written, 250 once composed, plus ".png".
      {"combining accents measured composed", repeated("e\xCC\x81", 125) + ".png",
       repeated("\xC3\xA9", 125) + ".png", ""},
      {"combining accents over the limit", repeated("e\xCC\x81", 126) + ".png", std::nullopt,
       "is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto named = api::upload_file_name(c.filename);
    if (c.stored) {
      ASSERT_TRUE(std::holds_alternative<std::string>(named))
          << std::get<api::ErrorAnswer>(named).text;
      EXPECT_EQ(std::get<std::string>(named), *c.stored);
    } else {
      ASSERT_TRUE(std::holds_alternative<api::ErrorAnswer>(named));
      // Every refusal is a 400 whose text is "filename " followed by the reason.
      EXPECT_EQ(std::get<api::ErrorAnswer>(named), (api::ErrorAnswer{400, "filename " + c.reason}));
    }
  }
}

// Encodes every byte other than letters, digits, ".", "-" and "_" as %XX in upper-case hex. So
// "notes/today.md" becomes "notes%2Ftoday.md", and the byte 0xC2 becomes "%C2". Reading each byte
// as unsigned char keeps isalnum's argument in range and c >> 4 within 0 to 15.
std::string percent_encode(std::string_view text) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The hex SHA-256 of the bytes, the part of a blob's name before its extension.
std::string sha256_hex(std::string_view bytes) { return support::to_hex(support::sha256(bytes)); }

// Entries of `dir` whose names begin with ".staging-", and those that are blobs.
int staging_files(const fs::path& dir) {
  int count = 0;
  // A missing directory counts as holding none.
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".staging-")) ++count;
  }
  return count;
}
// Skips every entry starting with a dot, so staging files are not counted as blobs.
int blob_files(const fs::path& dir) {
  int count = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with(".")) ++count;
  }
  return count;
}

// Reads a whole file as bytes; a file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UploadsTest : public RouterFixture {
 protected:
  // Opens a claude session directly through the engine under a fresh v7 id, without the create
  // route.
  static awaitable<engine_test::HandlePtr> session(session_engine::engine::Engine& engine,
                                                   fs::path cwd) {
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), cwd, {}, std::nullopt,
                                           engine_test::Driver::claude));
    EXPECT_TRUE(opened.has_value());
    co_return opened.value();
  }
  // The file name travels percent-encoded in the query, so a name holding a slash, such as
  // notes/today.md, arrives whole.
  static std::string target(const engine_test::HandlePtr& handle, std::string_view filename) {
    return "/api/v1/sessions/" + handle->id().to_string() +
           "/uploads?filename=" + percent_encode(filename);
  }
};

// Each case posts one body. On success the test checks the answer, the blob in the blob directory,
// the placed copy and the catalogue row. Refusals by extension or name are checked by their exact
// text.
TEST_F(UploadsTest, StoresRecordsAndPlacesTheFile) {
  struct Case {
    const char* name;
    std::string filename;
    std::string body;
    unsigned status;
    std::string stored_as;  // file name, or the refusal's text
    std::string extension;
    std::string mime;
  };
  const Case cases[] = {
      {"an empty body", "empty.txt", "", 200, "empty.txt", "txt", "text/plain; charset=utf-8"},
      {"upper-case extension kept in the name", "Report.PDF", "%PDF-1.4", 200, "Report.PDF", "pdf",
       "application/pdf"},
      {"a path reduced to its name", "notes/today.md", "# today", 200, "today.md", "md",
       "text/markdown; charset=utf-8"},
      {"no extension", "README", "x", 400, "cannot upload a . file; allowed: " + kAllowed, "", ""},
      {"svg is no upload type", "logo.SVG", "x", 400,
       "cannot upload a .svg file; allowed: " + kAllowed, "", ""},
      {"a bad name", ".env", "x", 400, "filename must not be empty or start with a dot", "", ""},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    AWAIT_INTO(handle, session(engine, work_dir()));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AWAIT_INTO(answer, send_text(router, request("POST", target(handle, c.filename)), c.body));
      EXPECT_EQ(answer.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(answer.body, c.stored_as);
        continue;
      }
      // The blob's name is the body's SHA-256 hex plus the lower-case extension, so Report.PDF is
      // stored as <hash>.pdf while the copy keeps its written name.
      const std::string blob = sha256_hex(c.body) + "." + c.extension;
      // The copy's path is the canonical uploads directory, then a folder named by the blob's
      // first 12 characters, then the stored file name.
      const fs::path path =
          fs::canonical(engine.uploads_dir(handle->id())) / blob.substr(0, 12) / c.stored_as;
      // Keys in their order, each value exact.
      EXPECT_EQ(answer.body, nlohmann::json({{"blob", blob},
                                             {"filename", c.stored_as},
                                             {"mime", c.mime},
                                             {"path", path.string()},
                                             {"size_bytes", c.body.size()}})
                                 .dump());
      EXPECT_EQ(read_file(engine.blobs_dir() / blob), c.body);
      EXPECT_EQ(read_file(path), c.body);
      auto rows = session_log::catalog::session_blob_uploads(*engine.catalog(), handle->id(), blob);
      EXPECT_TRUE(rows && rows.value().size() == 1);
    }
    // After all cases no staging file remains and the catalogue lists no abandoned upload. So the
    // refusals by extension or name left none, unlike the refusals in the limit test.
    EXPECT_EQ(staging_files(engine.blobs_dir()), 0);
    auto in_flight = session_log::catalog::abandoned_uploads(*engine.catalog(), std::nullopt);
    EXPECT_TRUE(in_flight && in_flight.value().empty());
    {
      // The session is checked before the name: ".env" alone would be refused with 400, but the
      // unknown session answers 404 first.
      SCOPED_TRACE("an unknown session with a bad name");
      AWAIT_INTO(answer, send_text(router,
                                   request("POST", std::string("/api/v1/sessions/") +
                                                       kUnknownSession + "/uploads?filename=.env"),
                                   "x"));
      EXPECT_EQ(answer.status, 404u);
      EXPECT_EQ(answer.body, std::string("unknown session ") + kUnknownSession);
    }
  });
}

// The same name and bytes posted twice give the same answer and leave the first row unchanged,
// even with the clock moved on. The same bytes under a new name add a row and a copy, but no blob.
TEST_F(UploadsTest, TheSameUploadTwiceIsOneRowAndOneBlob) {
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    AWAIT_INTO(handle, session(engine, work_dir()));
    AWAIT_INTO(first, send_text(router, request("POST", target(handle, "a.txt")), "same"));
    auto first_rows = session_log::catalog::session_uploads(*engine.catalog(), handle->id());
    CO_ASSERT_TRUE(first_rows && first_rows.value().size() == 1);
    const auto first_row = first_rows.value()[0];
    // Moving the clock by 5 minutes makes any refreshed timestamp show up in the row comparison
    // below.
    clock_.advance(std::chrono::minutes(5));
    AWAIT_INTO(second, send_text(router, request("POST", target(handle, "a.txt")), "same"));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.body, first.body);
    // One row, still the first upload's, its time included.
    auto rows = session_log::catalog::session_uploads(*engine.catalog(), handle->id());
    CO_ASSERT_TRUE(rows && rows.value().size() == 1);
    EXPECT_EQ(rows.value()[0], first_row);
    EXPECT_EQ(blob_files(engine.blobs_dir()), 1);
    EXPECT_EQ(staging_files(engine.blobs_dir()), 0);

    // The same bytes under a second name: a second row and a second copy
    // beside the first, one blob; the first row keeps its time.
    AWAIT_INTO(other, send_text(router, request("POST", target(handle, "b.txt")), "same"));
    const auto a = nlohmann::json::parse(first.body);
    const auto b = nlohmann::json::parse(other.body);
    EXPECT_EQ(a.at("blob"), b.at("blob"));
    // Both copies sit in the same folder, the one named by their shared blob.
    EXPECT_EQ(fs::path(a.at("path").get<std::string>()).parent_path(),
              fs::path(b.at("path").get<std::string>()).parent_path());
    EXPECT_EQ(blob_files(engine.blobs_dir()), 1);
    auto both = session_log::catalog::session_uploads(*engine.catalog(), handle->id());
    CO_ASSERT_TRUE(both && both.value().size() == 2);
    EXPECT_EQ(both.value()[0], first_row);
  });
}

// The limit is 32 MiB. Thirty-two chunks of 1 << 20 bytes make 33554432 bytes and are stored,
// while one byte more is refused with 413.
TEST_F(UploadsTest, TheLimitAndAClientThatGoesAway) {
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    AWAIT_INTO(handle, session(engine, work_dir()));
    const std::string mib(1 << 20, 'q');
    {
      SCOPED_TRACE("exactly the limit is stored");
      ScriptedBody body(std::vector<std::string>(32, mib));
      AWAIT_INTO(answer, send(router, request("POST", target(handle, "big.txt")), body));
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(nlohmann::json::parse(answer.body).at("size_bytes"), 33554432);
    }
    const int blobs_before = blob_files(engine.blobs_dir());
    {
      SCOPED_TRACE("one byte more is refused as it arrives");
      std::vector<std::string> chunks(32, mib);
      chunks.push_back("r");
      chunks.push_back("never read");
      ScriptedBody body(chunks);
      AWAIT_INTO(answer, send(router, request("POST", target(handle, "bigger.txt")), body));
      EXPECT_EQ(answer.status, 413u);
      EXPECT_EQ(answer.body, "larger than the 33554432 byte limit");
      // The body is read chunk by chunk and refused on the 33rd chunk, the one that crosses the
      // limit, so "never read" is never pulled.
      EXPECT_EQ(body.pulled(), 33);
      EXPECT_EQ(staging_files(engine.blobs_dir()), 0);
      // A refused body leaves no staging file and no new blob.
      EXPECT_EQ(blob_files(engine.blobs_dir()), blobs_before);
    }
    {
      SCOPED_TRACE("a client gone mid-body");
      ScriptedBody body({"part"});
      // The scripted body fails after yielding "part", the way a client dropping its connection
      // would.
      body.fail_after_chunks("connection reset");
      AWAIT_INTO(answer, send(router, request("POST", target(handle, "gone.txt")), body));
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(answer.body, "upload body ended early: connection reset");
      EXPECT_EQ(staging_files(engine.blobs_dir()), 0);
    }
    // The refused and the broken upload each leave their in-flight row for
    // the sweep.
    auto in_flight = session_log::catalog::abandoned_uploads(*engine.catalog(), std::nullopt);
    CO_ASSERT_TRUE(in_flight.has_value());
    EXPECT_EQ(in_flight.value().size(), 2u);
  });
}

// Each test gets a temporary store whose blobs directory holds the 7-byte blob "content", plus an
// outside directory beside the store that nothing should write into.
class MaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "blobs");
    fs::create_directories(outside());
    auto stored =
        session_engine::blobs::put_bytes(root() / "blobs", std::string_view("content"), "txt");
    ASSERT_TRUE(stored);
    blob_ = stored.value();
  }
  fs::path root() const { return dir_.path() / "store"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  // Where copies of blob_ land for session_: store/uploads/<session>/<first 12 characters of the
  // blob name>.
  fs::path blob_dir() const {
    return root() / "uploads" / session_.to_string() / blob_.substr(0, 12);
  }
  // Places blob_ under name for session_, taking the blob directory inside the given store path.
  support::Result<fs::path> place(std::string_view name, const fs::path& store) {
    return api::materialize_upload_blocking(store, store / "blobs", session_, blob_, name);
  }

  session_engine::testing::TempDir dir_;
  support::Uuid session_ = support::new_uuid_v7();
  std::string blob_;
};

TEST_F(MaterializeTest, PlacesCopiesBesideEachOther) {
  auto first = place("a.txt", root());
  auto again = place("a.txt", root());
  auto other = place("b.txt", root());
  ASSERT_TRUE(first && again && other);
  // Placing the same name again returns the same path, and that path is canonical.
  EXPECT_EQ(first.value(), again.value());
  EXPECT_EQ(first.value(), fs::canonical(blob_dir()) / "a.txt");
  EXPECT_EQ(other.value().parent_path(), first.value().parent_path());
  EXPECT_EQ(read_file(other.value()), "content");
  // Only the two copies: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(blob_dir()), fs::directory_iterator()), 2);
}

TEST_F(MaterializeTest, AStoreReachedThroughALinkGivesTheCanonicalPath) {
  const fs::path link = dir_.path() / "link-to-store";
  fs::create_directory_symlink(root(), link);
  // The store is passed through a directory link, yet the result names the real, canonical
  // location.
  auto placed = place("a.txt", link);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed.value(), fs::canonical(root()) / "uploads" / session_.to_string() /
                                blob_.substr(0, 12) / "a.txt");
}

// A blob name that was never stored. The copy fails with the system's error text, but the folder
// made for it stays behind.
TEST_F(MaterializeTest, AMissingBlobLeavesTheDirectory) {
  blob_ = std::string(64, 'f') + ".txt";
  auto placed = place("a.txt", root());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().full(), "cannot materialize upload: No such file or directory");
  EXPECT_TRUE(fs::is_directory(blob_dir()));
}

// Each case plants a link or a file in the uploads tree before placing, then checks that the
// victim file is untouched and that outside still holds only it. A link at the target name is
// replaced by the copy. A link in place of the folder, or anything at the temporary's name, makes
// the call fail and leaves the planted entry as it was.
TEST_F(MaterializeTest, PlantedLinksAreNeverFollowed) {
  enum class Plant {
    target_link,     // a link at the file name, to the victim
    directory_link,  // a link as the 12-hex directory, to the victim's folder
    temporary_link,  // a link at the temporary's name, to the victim
    temporary_file,  // a file of someone else's at the temporary's name
  };
  struct Case {
    const char* name;
    Plant plant;
    std::string error;  // empty: the copy replaces the link
  };
  const Case cases[] = {
      {"a link at the target file is replaced", Plant::target_link, ""},
      {"a link as the 12-hex directory refuses", Plant::directory_link,
       "cannot create uploads directory: Not a directory"},
      {"a link at the temporary refuses", Plant::temporary_link,
       "cannot materialize upload: File exists"},
      {"a file at the temporary refuses", Plant::temporary_file,
       "cannot materialize upload: File exists"},
  };
  // materialize_upload_blocking takes this name for its temporary as an extra argument, so cases
  // can plant something there beforehand.
  const std::string temporary = ".materialize-planted.tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty uploads tree, since the previous case may have left links or
    // copies.
    fs::remove_all(root() / "uploads");
    const fs::path victim = outside() / "victim.txt";
    { std::ofstream(victim, std::ios::binary) << "victim"; }
    fs::create_directories(blob_dir().parent_path());
    if (c.plant == Plant::directory_link) {
      fs::create_directory_symlink(outside(), blob_dir());
    } else {
      fs::create_directories(blob_dir());
    }
    if (c.plant == Plant::target_link) fs::create_symlink(victim, blob_dir() / "a.txt");
    if (c.plant == Plant::temporary_link) fs::create_symlink(victim, blob_dir() / temporary);
    if (c.plant == Plant::temporary_file) {
      std::ofstream(blob_dir() / temporary, std::ios::binary) << "theirs";
    }
    // With the folder linked to outside, writing through the link under the name victim.txt would
    // land on the victim itself.
    const std::string name = c.plant == Plant::directory_link ? "victim.txt" : "a.txt";
    auto placed = api::materialize_upload_blocking(root(), root() / "blobs", session_, blob_,
                                                   name, temporary);
    EXPECT_EQ(read_file(victim), "victim");
    // Outside still holds only the victim, so nothing was created through a link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(placed) << placed.error().full();
      EXPECT_FALSE(fs::is_symlink(blob_dir() / "a.txt"));
      EXPECT_EQ(read_file(placed.value()), "content");
    } else {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().full(), c.error);
    }
    if (c.plant == Plant::temporary_link) {
      EXPECT_TRUE(fs::is_symlink(blob_dir() / temporary));
    }
    if (c.plant == Plant::temporary_file) {
      EXPECT_EQ(read_file(blob_dir() / temporary), "theirs");
    }
    if (c.plant == Plant::temporary_link || c.plant == Plant::temporary_file) {
      EXPECT_FALSE(fs::exists(blob_dir() / "a.txt")) << "nothing was placed";
    }
  }
}

// Places a 4 MiB blob over and over while another thread reads the target in a loop; every read
// must see the full size.
TEST_F(MaterializeTest, AReaderOnlySeesWholeFiles) {
  // A large blob copied over and over while a reader polls the target.
  const std::string big(4 << 20, 'b');
  auto stored = session_engine::blobs::put_bytes(root() / "blobs", std::string_view(big), "txt");
  ASSERT_TRUE(stored);
  blob_ = stored.value();
  // The first copy is placed before the reader starts, because a missing target reads as empty and
  // would count as partial.
  ASSERT_TRUE(place("a.txt", root()));
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      if (read_file(blob_dir() / "a.txt").size() != big.size()) ++partial;
    }
  });
  // Ten replacements give the reader many chances to catch a half-written file.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(place("a.txt", root()));
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
}

}  // namespace
}  // namespace api_test
