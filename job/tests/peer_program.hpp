#pragma once
// Finding the real agent programs (`claude`, `codex`) that the peer tests run.
//
// Someone running the tests by hand without the programs installed gets the
// peer tests skipped, with the reason. The test command sets
// DZ_REQUIRE_PEERS=1: there a program that is missing, or is no executable
// file, fails the test, so a run never reports success with the peers left
// out.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace job_test {

// The variable that turns a missing peer program into a failure.
inline constexpr const char* kRequirePeersVariable = "DZ_REQUIRE_PEERS";

// Whether the variable's value (null when unset) asks for the peers: set and
// neither empty nor "0".
inline bool peers_required(const char* value) {
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// Where to look and whether a missing program fails the test.
struct PeerSearch {
  std::vector<std::filesystem::path> dirs;  // in order of preference
  bool required = false;

  // $DZ_PEERS_DIR, then $BUILD_DIR/peers/node_modules/.bin, then the same
  // under `build_dir` (the build tree the tests were built in).
  static PeerSearch from_environment(const std::filesystem::path& build_dir) {
    PeerSearch search;
    if (const char* dir = std::getenv("DZ_PEERS_DIR"); dir && *dir) search.dirs.emplace_back(dir);
    if (const char* build = std::getenv("BUILD_DIR"); build && *build) {
      search.dirs.push_back(std::filesystem::path(build) / "peers/node_modules/.bin");
    }
    search.dirs.push_back(build_dir / "peers/node_modules/.bin");
    search.required = peers_required(std::getenv(kRequirePeersVariable));
    return search;
  }
};

struct PeerLookup {
  enum class Verdict { found, skip, fail };
  Verdict verdict = Verdict::skip;
  std::filesystem::path program;  // when found
  std::string message;            // why not, when not found
};

// The first entry called `name` in the search folders, when it is an
// executable file (a symbolic link to one counts); otherwise a skip or, when
// the peers are required, a failure, with a message that says why.
inline PeerLookup find_peer(const PeerSearch& search, std::string_view name) {
  std::string problem;
  for (const auto& dir : search.dirs) {
    const auto candidate = dir / name;
    struct stat link {};
    if (::lstat(candidate.c_str(), &link) != 0) continue;  // nothing of that name here
    struct stat target {};
    if (::stat(candidate.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return {PeerLookup::Verdict::found, candidate, {}};
    }
    problem = candidate.string() + " is not an executable file";
    break;
  }
  if (problem.empty()) {
    problem = std::string(name) + " is not installed (looked in";
    for (const auto& dir : search.dirs) problem += " " + dir.string();
    problem += ")";
  }
  if (search.required) {
    return {PeerLookup::Verdict::fail, {},
            problem + ", and " + kRequirePeersVariable +
                " is set: the test command runs every peer test"};
  }
  return {PeerLookup::Verdict::skip, {},
          problem + ": skipped; run scripts/install-peers.sh and set DZ_PEERS_DIR to the folder "
                    "holding it (" + kRequirePeersVariable + "=1 makes this a failure)"};
}

}  // namespace job_test

// Ends the calling SetUp or test early unless `lookup` found its program: a
// fatal failure when the peers are required, else a skip.
#define DZ_STOP_WITHOUT_PEER(lookup)                                      \
  do {                                                                    \
    const ::job_test::PeerLookup& dz_lookup_ = (lookup);                  \
    if (dz_lookup_.verdict == ::job_test::PeerLookup::Verdict::fail) {    \
      GTEST_FAIL() << dz_lookup_.message;                                 \
    }                                                                     \
    if (dz_lookup_.verdict == ::job_test::PeerLookup::Verdict::skip) {    \
      GTEST_SKIP() << dz_lookup_.message;                                 \
    }                                                                     \
  } while (false)
