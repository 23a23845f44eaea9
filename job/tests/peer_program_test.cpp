// How the peer tests find the agent programs, and when a missing one fails
// the run rather than skipping.

#include "peer_program.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;
using job_test::find_peer;
using job_test::PeerLookup;
using job_test::PeerSearch;
using Verdict = PeerLookup::Verdict;

// This fixture gives each test a fresh temporary root holding the folders "first" and "second",
// searched in that order, and removes it all when the test ends.
class PeerFolders : public ::testing::Test {
 public:
  PeerFolders() {
    std::string pattern = ::testing::TempDir() + "peer-program-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then names the folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
  }
  ~PeerFolders() override {
    std::error_code ignored;
    // The error_code form does not throw, so a failed removal is simply ignored.
    fs::remove_all(root_, ignored);
  }

  // This always writes a file called claude in `dir` with a shell header and the given mode: 0755
  // makes it executable, 0644 does not.
  fs::path put_file(const std::string& dir, mode_t mode) {
    auto path = root_ / dir / "claude";
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  PeerSearch search(bool required) const {
    return PeerSearch{{root_ / "first", root_ / "second"}, required};
  }

  fs::path root_;
};

TEST_F(PeerFolders, AnExecutableIsFoundInTheFirstFolderThatHasOne) {
  // At first only the second folder holds the program, so it is found there whether or not the
  // peers are required.
  put_file("second", 0755);
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "optional");
    auto lookup = find_peer(search(required), "claude");
    EXPECT_EQ(lookup.verdict, Verdict::found) << lookup.message;
    EXPECT_EQ(lookup.program, root_ / "second" / "claude");
  }
  // Once the first folder also has one, that one wins because the folders are searched in order.
  put_file("first", 0755);
  EXPECT_EQ(find_peer(search(false), "claude").program, root_ / "first" / "claude");

  // codex is a symbolic link to the executable claude: lstat sees the link, and stat sees its
  // target, a regular file, so it counts.
  fs::create_symlink(root_ / "second" / "claude", root_ / "second" / "codex");
  EXPECT_EQ(find_peer(search(true), "codex").verdict, Verdict::found) << "a link to a program";
}

TEST_F(PeerFolders, AMissingOrBrokenProgramSkipsUnlessRequired) {
  struct Case {
    const char* name;
    std::function<void(PeerFolders&)> arrange;
    const char* problem;  // in the message either way
  };
  const Case cases[] = {
      {"nowhere", [](PeerFolders&) {}, "claude is not installed"},
      {"not executable", [](PeerFolders& f) { f.put_file("first", 0644); },
       "claude is not an executable file"},
      {"a dangling link",
       [](PeerFolders& f) { fs::create_symlink(f.root_ / "gone", f.root_ / "first" / "claude"); },
       "claude is not an executable file"},
      {"a folder", [](PeerFolders& f) { fs::create_directories(f.root_ / "first" / "claude"); },
       "claude is not an executable file"},
      // The first entry of that name decides: a broken install is reported,
      // not passed over for an older one further down.
      {"broken before a good one",
       [](PeerFolders& f) {
         f.put_file("first", 0644);
         f.put_file("second", 0755);
       },
       "first/claude is not an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Both entries are cleared before each case; remove_all also takes away the folder or the link
    // that earlier cases leave behind.
    fs::remove_all(root_ / "first" / "claude", ignored);
    fs::remove_all(root_ / "second" / "claude", ignored);
    c.arrange(*this);

    // Each arrangement is looked up twice. The optional lookup gives a skip with the hint for
    // forcing failure, and the required one gives a failure with an empty program.
    auto optional = find_peer(search(false), "claude");
    EXPECT_EQ(optional.verdict, Verdict::skip);
    EXPECT_NE(optional.message.find(c.problem), std::string::npos) << optional.message;
    EXPECT_NE(optional.message.find("DZ_REQUIRE_PEERS=1 makes this a failure"), std::string::npos)
        << optional.message;

    auto required = find_peer(search(true), "claude");
    EXPECT_EQ(required.verdict, Verdict::fail);
    EXPECT_NE(required.message.find(c.problem), std::string::npos) << required.message;
    EXPECT_TRUE(required.program.empty());
  }
}

TEST(PeersRequired, ReadsTheVariable) {
  struct Case {
    const char* value;
    bool required;
  };
  // Unset, empty and "0" leave the peers optional; any other value, "yes" included, requires them.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(job_test::peers_required(c.value), c.required);
  }
}

TEST(PeersRequired, TheEnvironmentDecides) {
  // The value is saved and put back at the end; when it was unset, the unsetenv below already
  // leaves it that way.
  const char* saved = std::getenv(job_test::kRequirePeersVariable);
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(job_test::kRequirePeersVariable, "1", 1);
  EXPECT_TRUE(PeerSearch::from_environment("/nowhere").required);
  ::unsetenv(job_test::kRequirePeersVariable);
  EXPECT_FALSE(PeerSearch::from_environment("/nowhere").required);
  // The last folder searched is always the one under the given build directory.
  EXPECT_EQ(PeerSearch::from_environment("/nowhere").dirs.back(),
            fs::path("/nowhere/peers/node_modules/.bin"));
  if (before) ::setenv(job_test::kRequirePeersVariable, before->c_str(), 1);
}

// The lookups the stop macro is shown; gtest's failure checks cannot see
// local variables.
const PeerLookup kRequiredAndMissing{Verdict::fail, {}, "claude is not installed, and required"};
const PeerLookup kFound{Verdict::found, "/bin/true", {}};

void stop_without(const PeerLookup& lookup, bool& went_on) {
  // On a fail or skip verdict the macro returns from this function, so went_on stays false; only a
  // found lookup reaches the next line.
  DZ_STOP_WITHOUT_PEER(lookup);
  went_on = true;
}

TEST(StopWithoutPeer, ARequiredPeerThatIsMissingFailsTheTest) {
  EXPECT_FATAL_FAILURE(
      {
        bool went_on = false;
        stop_without(kRequiredAndMissing, went_on);
      },
      "claude is not installed, and required");
  bool went_on = false;
  // A found lookup lets the function run on with no fatal failure.
  EXPECT_NO_FATAL_FAILURE(stop_without(kFound, went_on));
  EXPECT_TRUE(went_on);
}

}  // namespace
