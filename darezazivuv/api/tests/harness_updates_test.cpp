// Harness updates through the router: the updater played by scripts, the
// outcome read back through the status endpoint.

#include <gtest/gtest.h>

#include "darezazivuv/api/harness_updates.hpp"
#include "darezazivuv/api/tests/fake_agents.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace engine = session_engine::engine;

// Tests the harness update endpoint at /api/v1/harnesses/<name>/update, with the engine's claude
// and codex programs replaced by generated shell scripts. `program` writes a script that answers
// `--version` from the version_ file, runs the given body on `update`, and appends every
// invocation to runs_. `call` sends a GET (status) or POST (start) through the router, and
// `outcome` keeps polling GET until the state is no longer running. Each test starts the router
// through run_router, sometimes with a second callback that points the engine at the scripts. It
// then checks the JSON status bodies, the logged warnings and the recorded runs.
class HarnessUpdate : public RouterFixture {
 protected:
  // A fake agent program: `--version` prints the version in `version_`
  // (when the file exists), `update` runs `update`. Every run is noted.
  std::string program(const std::string& name, const std::string& update) {
    // The first line of the script logs the name and all its arguments, so every call is recorded,
    // including refused ones. Any argument list other than exactly `update` exits with 99. When
    // version_ is missing, `cat` fails and `--version` prints nothing.
    return write_script(dir_.path(), name,
                        "echo \"" + name + " $*\" >> '" + runs_.string() + "'\n" +
                            "if [ \"$1\" = --version ]; then cat '" + version_.string() +
                            "'; exit; fi\n[ \"$*\" = update ] || exit 99\n" + update);
  }

  // GET and POST share one path. The name is inserted as given, so tests can send "Claude" or
  // "other" to check that names match exactly.
  static awaitable<Answer> call(api::Router& router, std::string method, std::string name) {
    auto sending =
        send_text(router, request(std::move(method), "/api/v1/harnesses/" + name + "/update"));
    co_return co_await std::move(sending);
  }

  // The state once the run has ended, polled through the endpoint (or
  // "running" when it does not end within the wait's ceiling).
  static awaitable<std::string> outcome(api::Router& router, std::string name) {
    // The predicate stops the wait on any body that differs from the exact running body, including
    // an error text. The lambda holds router and name by reference, which works only because the
    // poll ends before outcome returns.
    auto asking = eventually_answer<std::string>(
        [&]() -> awaitable<std::string> {
          AWAIT_INTO(answer, call(router, "GET", name));
          co_return answer.body;
        },
        [](const std::string& body) { return body != R"({"state":"running"})"; });
    co_return co_await std::move(asking);
  }

  // The run file is created by the first script run only, so lines_of returning nothing means no
  // program was started.
  std::filesystem::path runs_ = dir_.path() / "runs";
  std::filesystem::path version_ = dir_.path() / "version";
};

TEST_F(HarnessUpdate, NamesAreExactAndSlotsStartIdle) {
  run_router([&](api::Router& router) -> awaitable<void> {
    for (const char* name : {"claude", "codex"}) {
      AWAIT_INTO(idle, call(router, "GET", name));
      EXPECT_EQ(idle.status, 200u);
      EXPECT_EQ(idle.body, R"({"state":"idle"})");
    }
    for (const char* method : {"GET", "POST"}) {
      for (const char* name : {"Claude", "other"}) {
        AWAIT_INTO(answer, call(router, method, name));
        EXPECT_EQ(answer.status, 404u) << method << " " << name;
        EXPECT_EQ(answer.body, std::string("no harness named ") + name);
      }
    }
  });
  // Status queries and refused names start no program, so nothing was appended to runs_.
  EXPECT_TRUE(lines_of(runs_).empty());
}

TEST_F(HarnessUpdate, OneRunAtATimePerHarness) {
  const auto release = dir_.path() / "release";
  // The update body loops until the release file exists. This keeps both runs in the running state
  // while the 409 and the separate codex slot are checked; writing the file further down lets both
  // finish.
  const std::string wait_for_release =
      "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\necho updated";
  std::ofstream(version_) << "1.0.0\n";
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        AWAIT_INTO(first, call(router, "POST", "claude"));
        EXPECT_EQ(first.status, 200u);
        EXPECT_EQ(first.body, R"({"state":"running"})");
        AWAIT_INTO(second, call(router, "POST", "claude"));
        EXPECT_EQ(second.status, 409u);
        EXPECT_EQ(second.body, "claude is already being updated");
        AWAIT_INTO(other, call(router, "POST", "codex"));
        EXPECT_EQ(other.status, 200u) << "codex has a slot of its own";
        AWAIT_INTO(running, call(router, "GET", "claude"));
        EXPECT_EQ(running.body, R"({"state":"running"})");
        std::ofstream(release) << "";
        AWAIT_INTO(claude, outcome(router, "claude"));
        // The scripts never rewrite version_, so before and after both read 1.0.0.
        EXPECT_EQ(claude, R"({"after":"1.0.0","before":"1.0.0","output":"updated","state":"done"})");
        AWAIT_INTO(codex, outcome(router, "codex"));
        EXPECT_EQ(codex, R"({"after":"1.0.0","before":"1.0.0","output":"updated","state":"done"})");
        AWAIT_INTO(again, call(router, "POST", "claude"));
        EXPECT_EQ(again.status, 200u) << "a finished run makes room for the next";
        AWAIT_INTO(third, outcome(router, "claude"));
        EXPECT_NE(third.find("\"done\""), std::string::npos) << third;
      },
      [&](engine::Engine& engine) {
        engine.with_claude_bin(program("claude", wait_for_release))
            .with_codex_bin(program("codex", wait_for_release));
      });
}

TEST_F(HarnessUpdate, OutcomesOfTheUpdater) {
  struct Case {
    const char* name;
    std::string update;  // the updater's body; empty for a missing program
    std::string state;
    bool warned;  // "harness update failed" logged
  };
  // Rewrites version_ during the run so that the after-version differs from the before-version.
  const std::string bump = "echo 1.1.0 > '" + version_.string() + "'\n";
  // In the second case stderr is written 0.1 s before stdout, yet the expected output puts stdout
  // first. Only the ends of the joined text are trimmed, so the inner space before "to stderr"
  // stays. The missing-program case holds only a prefix of the JSON, because the rest carries the
  // system's error text.
  const Case cases[] = {
      {"prints nothing", "exit 0",
       R"({"after":"1.0.0","before":"1.0.0","output":"","state":"done"})", false},
      {"standard output first, then standard error, trimmed, versions around the run",
       "echo ' to stderr ' >&2\nsleep 0.1\necho ' to stdout'\n" + bump,
       R"({"after":"1.1.0","before":"1.0.0","output":"to stdout\n to stderr","state":"done"})",
       false},
      {"its input is at its end", "cat\necho read all",
       R"({"after":"1.0.0","before":"1.0.0","output":"read all","state":"done"})", false},
      {"exit 1", "echo 'no permission' >&2\nexit 1",
       R"({"output":"no permission","state":"failed"})", true},
      {"missing program", "",
       R"({"output":"failed to run claude update: )", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version file has a trailing word, yet the expected states show 1.0.0, so only its first
    // word is reported.
    std::ofstream(version_) << "1.0.0 (Fake)\n";
    // An empty update body selects a path where no file exists, so starting the updater fails.
    const std::string claude = c.update.empty() ? (dir_.path() / "no-such-claude").string()
                                                : program("claude", c.update);
    // The capture is opened before the router runs, so warnings from the whole run are counted.
    support::testing::LogCapture log("warn");
    run_router(
        [&](api::Router& router) -> awaitable<void> {
          AWAIT_INTO(started, call(router, "POST", "claude"));
          EXPECT_EQ(started.status, 200u);
          AWAIT_INTO(state, outcome(router, "claude"));
          if (c.update.empty()) {
            EXPECT_EQ(state.rfind(c.state, 0), 0u) << state;
            EXPECT_NE(state.find("No such file or directory"), std::string::npos) << state;
          } else {
            EXPECT_EQ(state, c.state);
          }
        },
        [&](engine::Engine& engine) { engine.with_claude_bin(claude); });
    // Only the nonzero exit logs the warning. A program that cannot be started reports its error
    // in the state but logs nothing at this level.
    EXPECT_EQ(log.lines_with("harness update failed"), c.warned ? 1u : 0u) << log.text();
    if (c.warned) {
      EXPECT_EQ(log.lines_with("status=\"exit status: 1\""), 1u) << log.text();
    }
  }
}

TEST_F(HarnessUpdate, AnUpdaterPastItsLimitIsEndedAndFails) {
  const auto pid_file = dir_.path() / "pid";
  // The script records its own pid, then waits on a background sleep. Ending only the shell would
  // leave the sleep running, which the group check further down would catch.
  const std::string claude =
      program("claude", "echo $$ > '" + pid_file.string() + "'\nsleep 1000 &\nwait");
  std::ofstream(version_) << "1.0.0\n";
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        // Set before the POST so this run gets the 1 s limit, which the failure text then quotes.
        router.state().harness_updates->run_limit = 1s;
        AWAIT_INTO(started, call(router, "POST", "claude"));
        EXPECT_EQ(started.status, 200u);
        AWAIT_INTO(state, outcome(router, "claude"));
        EXPECT_EQ(state, R"({"output":"claude update did not finish in 1s","state":"failed"})");
        const auto lines = lines_of(pid_file);
        // An empty pid file would make stoi throw, so the test reports the failure and stops here.
        if (lines.empty()) {
          ADD_FAILURE() << "the updater never ran";
          co_return;
        }
        const pid_t pid = std::stoi(lines.front());
        // A negative pid probes the process group led by the script, so this passes only once the
        // shell and its background sleep are both gone.
        AWAIT_INTO(gone, eventually([pid] { return process_gone(pid) && process_gone(-pid); }));
        EXPECT_TRUE(gone) << "the updater's group is still in the process table";
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(claude); });
}

TEST_F(HarnessUpdate, AboutAsksTheProgramsAgainAfterARun) {
  std::ofstream(version_) << "1.0.0\n";
  const std::string claude = program("claude", "echo 1.1.0 > '" + version_.string() + "'");
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        AWAIT_INTO(before, send_text(router, request("GET", "/api/v1/about")));
        EXPECT_NE(before.body.find(R"("harnesses":{"claude":"1.0.0"})"), std::string::npos);
        AWAIT_INTO(started, call(router, "POST", "claude"));
        AWAIT_INTO(state, outcome(router, "claude"));
        EXPECT_EQ(state, R"({"after":"1.1.0","before":"1.0.0","output":"","state":"done"})");
        // Well within the listing's minute, yet probed again.
        AWAIT_INTO(after, send_text(router, request("GET", "/api/v1/about")));
        EXPECT_NE(after.body.find(R"("harnesses":{"claude":"1.1.0"})"), std::string::npos)
            << after.body;
      },
      [&](engine::Engine& engine) {
        // The codex path does not exist, and the expected listing holds claude alone.
        engine.with_claude_bin(claude).with_codex_bin(dir_.path() / "no-codex");
      });
  // In order: the about probe, the run's before-version, the update, the run's after-version, and
  // the second about probe, which the finished run triggers even though the listing is still
  // within its minute.
  EXPECT_EQ(lines_of(runs_),
            (std::vector<std::string>{"claude --version", "claude --version", "claude update",
                                      "claude --version", "claude --version"}));
}

}  // namespace
}  // namespace api_test
