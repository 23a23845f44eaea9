// `about` and `health` through the router, the agent programs played by
// scripts that note each run.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/about.hpp"
#include "darezazivuv/api/tests/fake_agents.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "support/version.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace engine = session_engine::engine;

// A version word is the first whitespace-separated piece that starts with a digit and holds a dot.
// Take "v1.2 12 beta 3.4": "v1.2" starts with a letter, "12" has no dot and "beta" no digit, so
// the word is "3.4".
TEST(VersionWord, IsTheFirstDottedPieceStartingWithADigit) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {"the pinned claude's --version", "2.1.346 (Claude Code)", "2.1.346"},
      {"the pinned codex's --version", "codex-cli 0.171.0", "0.171.0"},
      {"pre-release taken whole", "tool 1.2.3-beta.1 (x)", "1.2.3-beta.1"},
      {"a leading v is no digit", "v1.2", std::nullopt},
      {"no dot", "claude version 2", std::nullopt},
      {"words only", "beta", std::nullopt},
      {"later piece after non-words", "v1.2 12 beta 3.4", "3.4"},
      {"split at Unicode white space", "name\xC2\xA0" "4.5\xE2\x80\x83x", "4.5"},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(darezazivuv::api::version_word(c.text), c.word);
  }
}

// Agent programs are shell scripts written into the test folder, and each run of one is logged to
// runs_.
class About : public RouterFixture {
 protected:
  // A fake agent program that notes each run in `runs_` and runs `body`
  // for `--version`.
  std::string program(const std::string& name, const std::string& body) {
    // Each run appends "<name> <arguments>" to the runs file before the body runs, so one "claude
    // --version" line means one probe, even when the body then fails or hangs.
    return write_script(dir_.path(), name,
                        "echo \"" + name + " $*\" >> '" + runs_.string() + "'\n" + body);
  }
  std::vector<std::string> runs() const { return lines_of(runs_); }

  static awaitable<Answer> get_about(api::Router& router) {
    auto sending = send_text(router, request("GET", "/api/v1/about"));
    co_return co_await std::move(sending);
  }

  // The fixed members of every answer, after `agents` and before the rest.
  static std::string answer_with(const std::string& agents, const std::string& harnesses) {
    return R"({"agents":)" + agents + R"(,"arch":")" + std::string(support::kBuildArch) +
           R"(","harnesses":)" + harnesses + R"(,"name":"darezazivuv","os":"linux","user_agent":")" +
           support::user_agent() + R"(","version":")" + std::string(support::kDaemonVersion) +
           R"("})";
  }

  // This can use dir_ because the base fixture's members are built before this one.
  std::filesystem::path runs_ = dir_.path() / "runs";
};

TEST_F(About, ListsEachAnsweringProgramAndItsVersionWord) {
  struct Case {
    const char* name;
    std::string claude;  // the script's body, or empty for no program at all
    std::string codex;
    std::string agents;
    std::string harnesses;
  };
  // agents holds each program's whole output, trimmed, and harnesses holds its version word.
  // Output with no version word stays in agents only. A nonzero exit, or nothing on stdout, leaves
  // the program out of both.
  const Case cases[] = {
      {"both answer, trimmed", "printf '  2.1.3 (Claude Code)\\n\\n'", "echo 'codex-cli 0.46.0'",
       R"x({"claude":"2.1.3 (Claude Code)","codex":"codex-cli 0.46.0"})x",
       R"({"claude":"2.1.3","codex":"0.46.0"})"},
      {"neither installed", "", "", "{}", "{}"},
      {"no version word", "echo 'claude version 2'", "", R"({"claude":"claude version 2"})", "{}"},
      {"a failing exit is left out", "echo 2.0.0; exit 3", "echo 'codex-cli 0.46.0'",
       R"({"codex":"codex-cli 0.46.0"})", R"({"codex":"0.46.0"})"},
      {"printing nothing is left out", "echo 'noise' >&2", "echo 0.1.0", R"({"codex":"0.1.0"})",
       R"({"codex":"0.1.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty script body stands for an uninstalled program: the path names no file at all.
    const std::string claude =
        c.claude.empty() ? (dir_.path() / "no-claude").string() : program("claude", c.claude);
    const std::string codex =
        c.codex.empty() ? (dir_.path() / "no-codex").string() : program("codex", c.codex);
    // The second lambda sets up the engine's program paths before the router takes any request.
    run_router(
        [&](api::Router& router) -> awaitable<void> {
          AWAIT_INTO(answer, get_about(router));
          EXPECT_EQ(answer.status, 200u);
          EXPECT_EQ(answer.header("content-type"), "application/json");
          EXPECT_EQ(answer.body, answer_with(c.agents, c.harnesses));
        },
        [&](engine::Engine& engine) { engine.with_claude_bin(claude).with_codex_bin(codex); });
  }
}

// One probe serves answers for just under 60 seconds. At exactly 60 seconds the next request
// probes again, and there is no probe for the missing codex path.
TEST_F(About, ProbesOncePerMinuteAndKeepsAListingWithAMissingAgent) {
  const std::string claude = program("claude", "echo 2.1.3");
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        AWAIT_INTO(first, get_about(router));
        EXPECT_EQ(runs(), std::vector<std::string>{"claude --version"});
        clock_.advance(59s + 999ms);  // 59 whole seconds: still fresh
        AWAIT_INTO(second, get_about(router));
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(runs().size(), 1u);
        clock_.advance(1ms);  // 60 s: stale
        AWAIT_INTO(third, get_about(router));
        EXPECT_EQ(third.body, first.body);
        // The third answer matches the first because the script prints the same text; only the
        // runs log shows that the probe happened again.
        EXPECT_EQ(runs(), (std::vector<std::string>{"claude --version", "claude --version"}));
      },
      [&](engine::Engine& engine) {
        engine.with_claude_bin(claude).with_codex_bin(dir_.path() / "no-codex");
      });
}

// A hundred cold requests land on four threads while both probes sleep. All of them must share one
// run of each program and receive the same answer.
TEST_F(About, ConcurrentColdRequestsStartEachProgramOnce) {
  const std::string claude = program("claude", "sleep 0.3; echo 2.1.3");
  const std::string codex = program("codex", "sleep 0.3; echo 'codex-cli 0.46.0'");
  static constexpr int kRequests = 100;
  std::vector<std::string> bodies;
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // The counter and mutex live in shared_ptrs because the detached coroutines hold copies of
        // them. The mutex guards bodies, which is pushed from four threads.
        auto finished = std::make_shared<std::atomic<int>>(0);
        auto mutex = std::make_shared<std::mutex>();
        for (int i = 0; i < kRequests; ++i) {
          boost::asio::co_spawn(
              executor,
              [&router, &bodies, finished, mutex]() -> awaitable<void> {
                AWAIT_INTO(answer, get_about(router));
                std::lock_guard lock(*mutex);
                bodies.push_back(answer.body);
                ++*finished;
              },
              boost::asio::detached);
        }
        // The detached coroutines are never awaited, so the test polls until each one has counted
        // itself.
        AWAIT_INTO(all, eventually([finished] { return *finished == kRequests; }));
        EXPECT_TRUE(all);
      },
      [&](engine::Engine& engine) { engine.with_claude_bin(claude).with_codex_bin(codex); },
      /*threads=*/4);
  // This is checked after run_router returns: exactly one log line per program across all hundred
  // requests.
  EXPECT_EQ(runs(), (std::vector<std::string>{"claude --version", "codex --version"}));
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  for (const auto& body : bodies) {
    EXPECT_EQ(body, answer_with(R"({"claude":"2.1.3","codex":"codex-cli 0.46.0"})",
                                R"({"claude":"2.1.3","codex":"0.46.0"})"));
  }
}

// A hung probe is abandoned after five seconds: the answer arrives in 5 to 8 seconds and lists
// only codex.
TEST_F(About, AProgramThatNeverExitsIsLeftOutAfterFiveSecondsAndEnded) {
  const auto pid_file = dir_.path() / "pid";
  // The group is what must go: the script's own child sleeps on too.
  const std::string claude =
      program("claude", "echo $$ > '" + pid_file.string() + "'\nsleep 1000 &\nwait");
  run_router(
      [&](api::Router& router) -> awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        AWAIT_INTO(answer, get_about(router));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 5s);
        EXPECT_LT(took, 8s);
        EXPECT_EQ(answer.body, answer_with(R"({"codex":"0.1.0"})", R"({"codex":"0.1.0"})"));
        const auto lines = lines_of(pid_file);
        if (lines.empty()) {
          ADD_FAILURE() << "the script never ran";
          co_return;
        }
        const pid_t pid = std::stoi(lines.front());
        // Both the pid and its negation must vanish; the failure message treats the negated form
        // as the probe's process group.
        AWAIT_INTO(gone, eventually([pid] { return process_gone(pid) && process_gone(-pid); }));
        EXPECT_TRUE(gone) << "the probe's process group is still in the process table";
      },
      [&](engine::Engine& engine) {
        engine.with_claude_bin(claude).with_codex_bin(program("codex", "echo 0.1.0"));
      });
}

// /health ignores the engine and always gives the same JSON body.
TEST_F(About, HealthAnswersItsFixedBody) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(answer, send_text(router, request("GET", "/health")));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"status":"ok"})");
  });
}

}  // namespace
}  // namespace api_test
