/*
 * Tests the status file: the JSON record it writes when created, its rewrite on a change of hub
 * state, the precision of the "since" time, its deletion on release, and one warning for each
 * failed write. Each test gets a fresh temporary directory and a manual clock, so the file's path
 * and every timestamp are fixed and known.
 */
#include "darezazivuv/status.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/read_file.hpp"
#include "support/tests/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/dz-status-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // remove_all also clears whatever a test left behind, such as the blocking directory made in the
  // warning test.
  void TearDown() override { fs::remove_all(root_); }

  // Reads the whole status file as text, expecting it to exist.
  std::string read() { return support::read_text_file(root_ / "status.json").value(); }

  fs::path root_;
  // Time moves only when a test advances this clock, so each "since" value can be compared
  // exactly.
  support::ManualClock clock_{support::Clock::SystemTime{1'781'078'520s}};
};

// The whole record: two-space indentation, this process's pid, and `listen` and `hub` given as
// already-encoded JSON values, with no line feed after the closing brace.
std::string expected(const std::string& listen, const std::string& hub) {
  return "{\n  \"pid\": " + std::to_string(::getpid()) +
         ",\n  \"version\": \"2026.10.6\",\n  \"listen\": " + listen + ",\n  \"hub\": " + hub + "\n}";
}

TEST_F(StatusFileTest, WritesTheRecordWithNullsAndNoFinalLineFeed) {
  struct Case {
    const char* name;
    std::optional<std::string> listen;
    std::optional<std::string> hub;
    std::string text;
  };
  // A missing listen or hub is written as null, an IPv6 listen address keeps its brackets, a port
  // of 0 is written as given, and a hub becomes an object whose "since" is the clock's starting
  // time.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, expected("null", "null")},
      {"IPv6 listen, port 0 hub", "[::1]:8080", "hub.example:0",
       expected("\"[::1]:8080\"",
                "{\n    \"address\": \"hub.example:0\",\n    \"connected\": false,\n"
                "    \"since\": \"2026-06-10T08:02:00+00:00\"\n  }")},
      {"port 0", "127.0.0.1:0", std::nullopt, expected("\"127.0.0.1:0\"", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case creates the file again at the same path, which only works because release deleted
    // it in the case before.
    auto file = darezazivuv::StatusFile::create(root_ / "status.json", c.listen, c.hub, clock_);
    EXPECT_EQ(read(), c.text);
    file->release();
    EXPECT_FALSE(fs::exists(root_ / "status.json"));
  }
}

TEST_F(StatusFileTest, HubChangesMoveSinceAndRepeatsWriteNothing) {
  auto file = darezazivuv::StatusFile::create(root_ / "status.json", std::nullopt, "h:1", clock_);
  const auto since = [&] {
    const std::string text = read();
    // The 10 is the length of the text `"since": "`, so `at` is the first character of the
    // timestamp.
    const auto at = text.find("\"since\": \"") + 10;
    return text.substr(at, text.find('"', at) - at);
  };
  // The clock moves 1.5 s, but a report of the state already held must leave "since" where it was.
  clock_.advance(1500ms);
  file->set_hub_connected(false);  // no change: nothing written
  EXPECT_EQ(since(), "2026-06-10T08:02:00+00:00");
  file->set_hub_connected(true);
  EXPECT_NE(read().find("\"connected\": true"), std::string::npos);
  // The fraction shows as many groups of three digits as the time needs: .500 for milliseconds
  // here, .500250 and .500250001 below once microseconds and then nanoseconds appear.
  EXPECT_EQ(since(), "2026-06-10T08:02:01.500+00:00");
  clock_.advance(250us);
  file->set_hub_connected(false);
  EXPECT_EQ(since(), "2026-06-10T08:02:01.500250+00:00");
  clock_.advance(1ns);
  file->set_hub_connected(true);
  EXPECT_EQ(since(), "2026-06-10T08:02:01.500250001+00:00");

  // Once released the file is gone and later reports leave it gone.
  file->release();
  file->set_hub_connected(false);
  EXPECT_FALSE(fs::exists(root_ / "status.json"));

  // Without a hub nothing is ever written by a report.
  auto plain = darezazivuv::StatusFile::create(root_ / "status.json", std::nullopt, std::nullopt, clock_);
  // The file is removed by hand so that any later write by a report would show up again.
  fs::remove(root_ / "status.json");
  plain->set_hub_connected(true);
  EXPECT_FALSE(fs::exists(root_ / "status.json"));
}

TEST_F(StatusFileTest, OneWarningPerChangeWhenTheTemporaryFileCannotBeWritten) {
  support::testing::LogCapture log("info");
  // A directory at the temporary path makes writing it fail, so every attempt to write the record
  // fails.
  fs::create_directory(root_ / "status.json.tmp");
  auto file = darezazivuv::StatusFile::create(root_ / "status.json", std::nullopt, "h:1", clock_);
  file->set_hub_connected(true);
  file->set_hub_connected(true);  // no change, no write, no warning
  file->set_hub_connected(false);
  const auto lines = log.matching("failed to write the status file");
  // Three warnings: the one from create, the first report of true and the report of false; the
  // repeated true neither writes nor warns.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("darezazivuv::status"), std::string::npos);
  EXPECT_NE(lines[0].find("path=" + (root_ / "status.json").string()), std::string::npos);
  EXPECT_NE(lines[0].find("err="), std::string::npos);
  // The record kept its changes: once writable, the next change shows them all.
  fs::remove(root_ / "status.json.tmp");
  file->set_hub_connected(true);
  EXPECT_NE(read().find("\"connected\": true"), std::string::npos);
}

TEST_F(StatusFileTest, TheLastHolderDeletesTheFile) {
  auto file = darezazivuv::StatusFile::create(root_ / "status.json", std::nullopt, "h:1", clock_);
  // The lambda holds its own copy of the shared pointer, so resetting `file` leaves the object
  // alive and its file in place.
  auto report = [held = file](bool up) { held->set_hub_connected(up); };
  file.reset();
  report(true);
  EXPECT_TRUE(fs::exists(root_ / "status.json"));
  { auto dropped = std::move(report); }
  EXPECT_FALSE(fs::exists(root_ / "status.json"));
}

}  // namespace
