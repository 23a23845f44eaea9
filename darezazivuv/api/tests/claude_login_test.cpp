// The claude sign-in through the router. claude is played by a script that
// answers `auth status --json` from a file and drives a login as the real
// one does (URL with a `state`, one code line, an exit), and hands every
// other command line (a session's start) to the scripted agent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/claude_login.hpp"
#include "darezazivuv/api/tests/fake_agents.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace engine = session_engine::engine;

// The URL the fake prints: its `state` form-decodes to "a+b c".
constexpr const char* kLoginUrl = "https://claude.ai/oauth/authorize?code=true&state=a%2Bb+c";
// The code the login accepts, as the tests expect it: text, then '#', then exactly the state that
// kLoginUrl's `state` form-decodes to. The wrong-code test varies each part of it.
constexpr const char* kGoodCode = "k3y#a+b c";

// Each test runs a router whose engine launches fake_claude() as its claude binary. The script
// records what happens in files under dir_ (its status runs, each login's pid, the login's
// ANTHROPIC_BASE_URL and the code it read), and the tests read these back with lines_of.
class ClaudeLogin : public RouterFixture {
 protected:
  ClaudeLogin() {
    // As the daemon does: a dead login's pipe is an error, not the end.
    job::ignore_sigpipe();
    // Signed out with method "none", which StatusAndWhoCanSignIn shows still lets a session sign
    // in, so a start succeeds by default.
    write_status(R"({"loggedIn":false,"authMethod":"none"})");
    // By default the login exits 0 once it has its code, which the router answers with 204.
    set_after_code("exit 0");
  }

  // Rewritten before a run as a test needs. The fake's `auth status --json` branch prints this
  // file and then exits 1, so the router takes the status from the output even though the exit is
  // nonzero; the "no method is no status" case shows that exit code in its error.
  void write_status(const std::string& json) { std::ofstream(dir_.path() / "status.json") << json; }
  // What the login does once it has read its code (in $code).
  void set_after_code(const std::string& body) { std::ofstream(dir_.path() / "after.sh") << body; }

  // The fake's `auth login` branch exits 98 unless BROWSER is "true". It records
  // ANTHROPIC_BASE_URL (an empty line when unset) and its own pid, prints the URL and a prompt
  // with no newline, and reads one line (exiting 3 if its input ends). It then writes the code and
  // sources after.sh, so an `exit` there ends the login itself with that status. Any other command
  // line is exec'd into session_claude_, so sessions start the scripted agent.
  std::string fake_claude() {
    const std::string d = dir_.path().string();
    return write_script(dir_.path(), "claude-signin",
                        "D='" + d + "'\n" +
                            "case \"$*\" in\n"
                            "'auth status --json')\n"
                            "  echo status >> \"$D/runs\"\n"
                            "  cat \"$D/status.json\"; exit 1 ;;\n"
                            "'auth login --claudeai')\n"
                            "  [ \"$BROWSER\" = true ] || exit 98\n"
                            "  printf '%s\\n' \"${ANTHROPIC_BASE_URL-}\" > \"$D/login.env\"\n"
                            "  echo $$ >> \"$D/login.pids\"\n"
                            "  echo 'Opening your browser...'\n"
                            "  echo 'Or visit " + std::string(kLoginUrl) + " to sign in'\n"
                            "  printf 'Paste code here if prompted > '\n"
                            "  IFS= read -r code || exit 3\n"
                            "  printf '%s\\n' \"$code\" > \"$D/code\"\n"
                            "  . \"$D/after.sh\" ;;\n"
                            "*) exec '" + session_claude_.program().string() + "' \"$@\" ;;\n"
                            "esac");
  }
  // Each login appends its own $$, so the pids come in the order the logins started; the tests
  // kill or watch them.
  std::vector<pid_t> login_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines_of(dir_.path() / "login.pids")) pids.push_back(std::stoi(line));
    return pids;
  }

  // `providers`, when not empty, is the providers file's text handed to registry(). When empty,
  // the engine keeps its own default, which the Case comment below calls the built-in provider.
  void run(std::function<awaitable<void>(api::Router&)> body, const std::string& providers = {}) {
    run_router(std::move(body), [&](engine::Engine& engine) {
      engine.with_claude_bin(fake_claude());
      if (!providers.empty()) engine.with_providers(registry(providers));
    });
  }

  // A new session of `driver` (on `provider`); its path under /api/v1/sessions.
  awaitable<std::string> session(api::Router& router, engine::Driver driver,
                                 std::optional<std::string> provider = std::nullopt) {
    // The session is opened on the engine directly rather than over HTTP, so the only requests a
    // test sends are the sign-in ones.
    const auto id = support::new_uuid_v7();
    AWAIT_INTO(opened,
               router.state().engine->open_session(id, work_dir(), {}, std::move(provider), driver));
    EXPECT_TRUE(opened) << opened.error().full();
    co_return "/api/v1/sessions/" + id.to_string();
  }

  // The code goes in a JSON body; dump() escapes it, so '#', spaces and the newlines of a padded
  // code reach the router as they were.
  static std::string code_body(const std::string& code) {
    return nlohmann::json{{"code", code}}.dump();
  }
  // The open session at `base`.
  static awaitable<engine_test::HandlePtr> handle_of(api::Router& router, const std::string& base) {
    // The id is whatever follows the last '/'. If it does not parse as a UUID, or no session with
    // it is open, the result is nullptr.
    const auto id = support::Uuid::parse(base.substr(base.rfind('/') + 1));
    if (!id) co_return nullptr;
    AWAIT_INTO(open, router.state().engine->lookup_open(id.value()));
    co_return open ? *open : nullptr;
  }

  // A session's claude: it reads what it is sent and never answers, so a
  // turn it is given stays running; it ends when its input does.
  harness_test::ScriptedAgent session_claude_{dir_.path(), "claude-session",
                                              nlohmann::json::array()};
};

// For each case this writes the status, opens a claude session (on provider "p" when a providers
// file is given), then checks the GET answer and the POST start. For example, "an API key" gives
// can_sign_in false, and the start answers 409 with "...authenticates by api_key)".
TEST_F(ClaudeLogin, StatusAndWhoCanSignIn) {
  struct Case {
    const char* name;
    std::string status;
    std::string providers;  // the providers file; empty for none (built-in provider on)
    std::string answer;     // of the status
    unsigned start;         // the start's status
    // Only the last case changes this: its status is 500, and the start then answers 500 with the
    // same body.
    unsigned status_code = 200;  // the status's; a failure answers the start the same
  };
  const std::string no_builtin =
      R"({"version":2,"builtin":false,"providers":{"p":{"driver":"claude"}}})";
  // By these cases, can_sign_in is true only for the methods "none" and "claude.ai" on the
  // built-in provider. "Claude.ai" differs only in case and is refused, and fields other than the
  // three shown ("x") are left out of the answer.
  const Case cases[] = {
      {"signed out", R"({"loggedIn":false,"authMethod":"none"})", "",
       R"({"auth_method":"none","can_sign_in":true,"logged_in":false})", 200},
      {"the web account, signed in", R"({"loggedIn":true,"authMethod":"claude.ai","x":1})", "",
       R"({"auth_method":"claude.ai","can_sign_in":true,"logged_in":true})", 200},
      {"an API key", R"({"loggedIn":true,"authMethod":"api_key"})", "",
       R"({"auth_method":"api_key","can_sign_in":false,"logged_in":true})", 409},
      {"methods compare exactly", R"({"loggedIn":false,"authMethod":"Claude.ai"})", "",
       R"({"auth_method":"Claude.ai","can_sign_in":false,"logged_in":false})", 409},
      {"no built-in provider", R"({"loggedIn":true,"authMethod":"claude.ai"})", no_builtin,
       R"({"auth_method":"claude.ai","can_sign_in":false,"logged_in":true})", 409},
      {"no method is no status", R"({"loggedIn":true})", "",
       "claude auth status printed no status (exit code: 1): : missing field `authMethod`", 500,
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_status(c.status);
    // Each case gets a fresh router and engine; only the files in dir_ carry over, and status.json
    // is rewritten just before.
    run(
        [&](api::Router& router) -> awaitable<void> {
          AWAIT_INTO(base, session(router, engine::Driver::claude,
                                   c.providers.empty() ? std::nullopt
                                                       : std::optional<std::string>("p")));
          AWAIT_INTO(status, call(router, "GET", base + "/claude-login"));
          EXPECT_EQ(status.status, c.status_code) << status.body;
          EXPECT_EQ(status.body, c.answer);
          AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
          EXPECT_EQ(start.status, c.start) << start.body;
          if (c.status_code != 200) EXPECT_EQ(start.body, c.answer);
          // The 409 text names the method that status.json gave, read back here the same way.
          if (c.start == 409) {
            const std::string method =
                nlohmann::json::parse(c.status).value("authMethod", std::string());
            EXPECT_EQ(start.body, "this session does not run on claude's own login (it "
                                  "authenticates by " + method + ")");
          }
        },
        c.providers);
  }
}

// The provider sets base_url and no key. The daemon's own ANTHROPIC_BASE_URL points elsewhere, so
// login.env shows which environment the login actually got.
TEST_F(ClaudeLogin, TheLoginRunsInTheSessionsClaudeEnvironment) {
  // A provider that brings an endpoint but no credentials: claude still
  // signs in, against that endpoint.
  const std::string providers =
      R"({"version":2,"providers":{"p":{"driver":"claude","base_url":"http://127.0.0.1:9/p"}}})";
  session_engine::testing::ScopedEnv daemon_url("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/daemon");
  run(
      [&](api::Router& router) -> awaitable<void> {
        AWAIT_INTO(base, session(router, engine::Driver::claude, "p"));
        AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
        EXPECT_EQ(start.status, 200u) << start.body;
        // One line, the provider's URL: the session's value won over the daemon's.
        EXPECT_EQ(lines_of(dir_.path() / "login.env"),
                  std::vector<std::string>{"http://127.0.0.1:9/p"});
      },
      providers);
}

// Codex sessions get 400 on both GET and POST. An unknown session gets 404 for its status and its
// code, while DELETE answers 204 without any lookup.
TEST_F(ClaudeLogin, CodexSessionsAndUnknownSessions) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(codex, session(router, engine::Driver::codex));
    for (const char* method : {"GET", "POST"}) {
      AWAIT_INTO(answer, call(router, method, codex + "/claude-login"));
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(answer.body, "only claude sessions sign in to Claude");
    }
    const std::string unknown = std::string("/api/v1/sessions/") + kUnknownSession;
    AWAIT_INTO(status, call(router, "GET", unknown + "/claude-login"));
    EXPECT_EQ(status.status, 404u);
    AWAIT_INTO(finish, call(router, "POST", unknown + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(finish.status, 404u);
    AWAIT_INTO(cancel, call(router, "DELETE", unknown + "/claude-login"));
    EXPECT_EQ(cancel.status, 204u) << "a cancel looks no session up";
  });
  // Only the status branch appends to `runs`, so an empty file means no request here ran `auth
  // status`.
  EXPECT_TRUE(lines_of(dir_.path() / "runs").empty()) << "claude was asked for nothing";
}

// The start echoes the printed URL as auth_url. Each wrong code gets 400 and leaves the login
// waiting for its code. The padded right code then gets 204, and the sign-in is over, so a second
// code gets 409.
TEST_F(ClaudeLogin, AWrongCodeLeavesTheSignInWaitingAndTheRightOneSignsInAndRestarts) {
  support::testing::LogCapture log("info");
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(start.status, 200u) << start.body;
    EXPECT_EQ(start.body, std::string(R"({"auth_url":")") + kLoginUrl + "\"}");
    // The last is the state alone: without its "#" it is no code.
    for (const char* wrong : {"k3y", "k3y#a+b", "#a+b cX", "k3y#a%2Bb+c", "a+b c"}) {
      AWAIT_INTO(refused, call(router, "POST", base + "/claude-login/code", code_body(wrong)));
      EXPECT_EQ(refused.status, 400u) << wrong;
      EXPECT_EQ(refused.body,
                "that is not the code from this sign-in; copy the whole code the page shows");
    }
    // Pasted with white space around it: trimmed before it is compared and written.
    AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code",
                            code_body(std::string("\n  ") + kGoodCode + " \r\n")));
    EXPECT_EQ(finish.status, 204u) << finish.body;
    // One line equal to kGoodCode: the leading "\n  " and trailing " \r\n" were stripped before
    // claude read it.
    EXPECT_EQ(lines_of(dir_.path() / "code"), std::vector<std::string>{kGoodCode});
    AWAIT_INTO(again, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body, "no sign-in is waiting; start again");
  });
  EXPECT_EQ(log.lines_with("signed in to Claude"), 1u) << log.text();
  EXPECT_EQ(log.lines_with("could not restart claude"), 0u) << log.text();
  // Exactly one restart, that of the session which signed in.
  EXPECT_EQ(log.lines_with("restarting session process"), 1u) << log.text();
}

// The actor is stopped while the handle stays open, so the restart after the sign-in cannot be
// asked for. The code still answers 204, and only a warning is logged.
TEST_F(ClaudeLogin, ARestartThatCannotBeAskedIsLoggedAndTheSignInStands) {
  support::testing::LogCapture log("info");
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(start.status, 200u);
    // The session's actor stops while its handle stays open.
    AWAIT_INTO(handle, handle_of(router, base));
    CO_ASSERT_TRUE(handle != nullptr);
    co_await handle->stop_and_wait();
    AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(finish.status, 204u) << finish.body;
  });
  EXPECT_EQ(log.lines_with("signed in to Claude"), 1u) << log.text();
  const auto warned = log.matching("could not restart claude after signing in");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  // The warning carries the reason the restart failed, which names the session's actor.
  EXPECT_NE(warned[0].find("session harness actor"), std::string::npos) << warned[0];
}

// Two claude sessions run. When the signed-in one is idle, its claude is replaced (a third run),
// the old one exits, and the single restart log names its id. When it is busy, nothing is
// restarted and its claude keeps running. In both cases the bystander's claude is never touched.
TEST_F(ClaudeLogin, ASignInRestartsTheIdleSessionItNamesOnlyAndLeavesABusyOneRunning) {
  struct Case {
    const char* name;
    bool busy;  // a turn runs when the code comes
  };
  const Case cases[] = {{"idle", false}, {"a turn running", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent's record is cleared so that runs() counts from zero in each case, which the run
    // counts passed to started_pid rely on.
    std::filesystem::remove(dir_.path() / "claude-session.record.jsonl");
    support::testing::LogCapture log("info");
    std::string signed_in_id;
    run([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(base, session(router, engine::Driver::claude));
      // Another session with claude running, which the sign-in leaves alone.
      AWAIT_INTO(bystander_base, session(router, engine::Driver::claude));
      AWAIT_INTO(handle, handle_of(router, base));
      AWAIT_INTO(bystander, handle_of(router, bystander_base));
      CO_ASSERT_TRUE(handle != nullptr && bystander != nullptr);
      signed_in_id = handle->id().to_string();
      // Each claude's pid, once it has noted its start.
      auto started_pid = [&](std::size_t runs) -> awaitable<int> {
        AWAIT_INTO(noted, eventually([&] { return session_claude_.runs().size() == runs; }));
        co_return noted ? session_claude_.runs().back().pid : 0;
      };
      AWAIT_INTO(bystander_started, bystander->ensure_started());
      CO_ASSERT_TRUE(bystander_started.has_value());
      AWAIT_INTO(bystander_pid, started_pid(1));
      if (c.busy) {
        // The message starts claude and a turn; the agent never answers, so the turn is still
        // running when the code arrives.
        AWAIT_INTO(sent, engine_test::send_message(*handle, "keep going"));
        CO_ASSERT_TRUE(sent.has_value());
      } else {
        AWAIT_INTO(started, handle->ensure_started());
        CO_ASSERT_TRUE(started.has_value());
      }
      AWAIT_INTO(first_pid, started_pid(2));
      CO_ASSERT_TRUE(bystander_pid != 0 && first_pid != 0);

      AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
      EXPECT_EQ(start.status, 200u) << start.body;
      AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
      EXPECT_EQ(finish.status, 204u) << finish.body;
      // Alive in both cases: the kept claude when busy, the replacement when idle.
      EXPECT_TRUE(handle->process_alive());
      EXPECT_FALSE(process_gone(bystander_pid)) << "another session's claude was ended";
      if (c.busy) {
        EXPECT_FALSE(process_gone(first_pid)) << "the busy claude was ended";
        // Still two runs: no replacement was started for the busy session.
        EXPECT_EQ(session_claude_.runs().size(), 2u) << "a claude was started";
      } else {
        // The third run is the idle session's replacement claude.
        AWAIT_INTO(replaced, started_pid(3));
        EXPECT_NE(replaced, 0) << "no new claude for the session";
        AWAIT_INTO(retired, eventually([&] { return process_gone(first_pid); }));
        EXPECT_TRUE(retired) << "the idle session's old claude still runs";
      }
    });
    EXPECT_EQ(log.lines_with("signed in to Claude"), 1u) << log.text();
    EXPECT_EQ(log.lines_with("could not restart claude"), 0u) << log.text();
    const auto restarts = log.matching("restarting session process");
    ASSERT_EQ(restarts.size(), c.busy ? 0u : 1u) << log.text();
    if (!c.busy) {
      // The restart log names the signed-in session, not the bystander.
      EXPECT_NE(restarts[0].find(signed_in_id), std::string::npos) << restarts[0];
    }
  }
}

// How a failing login is reported, by these cases. The first uses the text after the last "> " on
// the last line ("invalid code"). The second uses trimmed standard error when that line is empty
// (" expired " becomes "expired"). The third falls back to a fixed text. With "cat; exit 0" the
// login only exits once its input ends, so the router must close that input after the code for
// this case to answer 204.
TEST_F(ClaudeLogin, ClaudeRefusingTheCodeEndsTheSignIn) {
  struct Case {
    const char* name;
    std::string after;  // the login once it has its code
    std::string text;   // of the 409
  };
  const Case cases[] = {
      {"its message after the last prompt", "echo 'Paste code > Bad > invalid code'; exit 1",
       "invalid code"},
      {"standard error when the last line is empty", "echo ' expired ' >&2; echo; exit 1",
       "expired"},
      {"nothing said", "exit 1", "claude auth login failed"},
      {"it reads on, and sees its input end", "cat; exit 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_after_code(c.after);
    run([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(base, session(router, engine::Driver::claude));
      AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
      EXPECT_EQ(start.status, 200u) << start.body;
      AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
      // An empty text marks the case that succeeds.
      EXPECT_EQ(finish.status, c.text.empty() ? 204u : 409u) << finish.body;
      if (!c.text.empty()) {
        EXPECT_EQ(finish.body, c.text);
      }
      AWAIT_INTO(again, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
      // Whether the login succeeds or fails, no sign-in is left waiting afterwards.
      EXPECT_EQ(again.body, "no sign-in is waiting; start again");
    });
  }
}

// The login is killed before any code arrives. Writing to its closed pipe must surface as an error
// instead of a SIGPIPE, which is why the constructor ignores that signal. The test accepts either
// of the two 409 texts, and then checks that a new start and code still work.
TEST_F(ClaudeLogin, ACodeForALoginThatAlreadyExitedIsA409AndTheDaemonGoesOn) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(start.status, 200u);
    // The login waits for its code; it ends on its own before the code comes.
    const auto pids = login_pids();
    EXPECT_EQ(pids.size(), 1u);
    // With no pid recorded there is nothing to kill, so the test stops after the failed
    // expectation.
    if (pids.empty()) co_return;
    ::kill(pids.front(), SIGKILL);
    AWAIT_INTO(gone, eventually([&] { return process_gone(pids.front()); }));
    EXPECT_TRUE(gone);
    AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(finish.status, 409u);
    EXPECT_TRUE(finish.body.starts_with("claude auth login is no longer reading: ") ||
                finish.body.starts_with("claude auth login failed"))
        << finish.body;
    // The daemon still answers, and a new sign-in works.
    AWAIT_INTO(restart, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(restart.status, 200u);
    AWAIT_INTO(second, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(second.status, 204u) << second.body;
  });
}

// A second start kills the first login and keeps its own. DELETE kills that one too, after which a
// code gets 409. A DELETE with nothing waiting still answers 204.
TEST_F(ClaudeLogin, ALaterStartReplacesTheWaitingOneAndACancelEndsIt) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(first, call(router, "POST", base + "/claude-login"));
    // The pids are in start order, so pids[0] belongs to the replaced login.
    AWAIT_INTO(second, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(second.status, 200u);
    auto pids = login_pids();
    EXPECT_EQ(pids.size(), 2u);
    if (pids.size() != 2) co_return;
    AWAIT_INTO(first_gone, eventually([&] { return process_gone(pids[0]); }));
    EXPECT_TRUE(first_gone) << "the replaced login is killed";
    EXPECT_FALSE(process_gone(pids[1]));
    AWAIT_INTO(cancel, call(router, "DELETE", base + "/claude-login"));
    EXPECT_EQ(cancel.status, 204u);
    AWAIT_INTO(second_gone, eventually([&] { return process_gone(pids[1]); }));
    EXPECT_TRUE(second_gone) << "the cancelled login is killed";
    AWAIT_INTO(finish, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(finish.status, 409u);
    AWAIT_INTO(idle_cancel, call(router, "DELETE", base + "/claude-login"));
    EXPECT_EQ(idle_cancel.status, 204u);
  });
}

// clock_ is the router's clock and is moved by hand. At 899.9 s the sign-in still waits; at
// exactly 900 s it has expired, its login is killed, and the code never reaches claude.
TEST_F(ClaudeLogin, TheCodeIsAcceptedFor899SecondsAndRefusedAt900WithTheLoginKilled) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
    clock_.advance(899s + 900ms);
    // A deliberately wrong code: the 400 shows it was compared, which only happens while the
    // sign-in waits, and the login is left running.
    AWAIT_INTO(wrong, call(router, "POST", base + "/claude-login/code", code_body("x#y")));
    EXPECT_EQ(wrong.status, 400u) << "899.9 s still waits, so the code is compared";
    clock_.advance(100ms);
    AWAIT_INTO(late, call(router, "POST", base + "/claude-login/code", code_body(kGoodCode)));
    EXPECT_EQ(late.status, 409u);
    EXPECT_EQ(late.body, "no sign-in is waiting; start again");
    const auto pids = login_pids();
    EXPECT_EQ(pids.size(), 1u);
    if (pids.empty()) co_return;
    AWAIT_INTO(gone, eventually([&] { return process_gone(pids.front()); }));
    EXPECT_TRUE(gone) << "the expired login is killed";
    EXPECT_TRUE(lines_of(dir_.path() / "code").empty()) << "the late code never reached claude";
  });
}

TEST_F(ClaudeLogin, ATimerEndsASignInWhoseCodeNeverComes) {
  run([&](api::Router& router) -> awaitable<void> {
    // Shortened before the start. With no further request, the login has to be ended by its timer
    // alone, in real time.
    router.state().claude_logins->lifetime = 300ms;
    AWAIT_INTO(base, session(router, engine::Driver::claude));
    AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
    EXPECT_EQ(start.status, 200u);
    const auto pids = login_pids();
    EXPECT_EQ(pids.size(), 1u);
    if (pids.empty()) co_return;
    // No request comes: the timer alone ends it.
    AWAIT_INTO(gone, eventually([&] { return process_gone(pids.front()); }));
    EXPECT_TRUE(gone) << "the login outlived its time";
    {
      // `pending` is read under the registry's own mutex; once the timer has fired it holds
      // nothing.
      std::lock_guard lock(router.state().claude_logins->mutex);
      EXPECT_EQ(router.state().claude_logins->pending, nullptr);
    }
  });
}

// A separate fake. Any command but status records its pid, prints one line and sleeps, so the
// login ends only if the router kills it. A URL without a state answers 500. A line with only an
// http URL, followed by the exit, answers 500 as if no URL had been printed.
TEST_F(ClaudeLogin, AStartThatFindsNoUsableUrlKillsItsLogin) {
  struct Case {
    const char* name;
    std::string url_line;
    std::string text;
  };
  const Case cases[] = {
      {"no state", "echo 'Visit https://claude.ai/oauth/authorize?code=true'",
       "claude's sign-in URL has no state"},
      {"no URL before the end", "echo 'Visit http://insecure.example/?state=x'; exit 0",
       "claude auth login exited without printing a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_.path().string();
    const std::string program = write_script(
        dir_.path(), "claude-nourl",
        "case \"$*\" in\n'auth status --json') echo '{\"loggedIn\":false,\"authMethod\":\"none\"}' ;;\n"
        "*) echo $$ >> '" + d + "/login.pids'\n" + c.url_line + "\nsleep 1000 ;;\nesac");
    // Cleared so that the pid list holds this case's login alone.
    std::filesystem::remove(dir_.path() / "login.pids");
    // run_router is called directly because this engine needs this case's program, not
    // fake_claude().
    run_router(
        [&](api::Router& router) -> awaitable<void> {
          AWAIT_INTO(base, session(router, engine::Driver::claude));
          AWAIT_INTO(start, call(router, "POST", base + "/claude-login"));
          EXPECT_EQ(start.status, 500u);
          EXPECT_EQ(start.body, c.text);
          const auto pids = login_pids();
          EXPECT_EQ(pids.size(), 1u);
          if (pids.empty()) co_return;
          AWAIT_INTO(gone, eventually([&] { return process_gone(pids.front()); }));
          EXPECT_TRUE(gone);
        },
        [&](engine::Engine& engine) { engine.with_claude_bin(program); });
  }
}

}  // namespace
}  // namespace api_test
