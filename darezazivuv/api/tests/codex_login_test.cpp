// The codex device-code sign-in through the router. `codex app-server` is
// played by a script that answers "initialize", "account/read" (from a
// file) and "account/login/start" (attempt n gets code CODE-n and login id
// Ln), then sends the completion that the test writes to complete-Ln.json.
// Started in a session's folder, it is the session's codex instead: the
// scripted agent, which opens a thread and takes one turn that never ends.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/codex_login.hpp"
#include "darezazivuv/api/tests/fake_agents.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace engine = session_engine::engine;

// The status body of a codex session with no account that may sign in and has no attempt waiting.
// Tests compare bodies byte for byte, so key order and the spelling of each null matter.
constexpr const char* kIdle =
    R"({"account":null,"can_sign_in":true,"error":null,"logged_in":false,"sign_in":null})";

// A codex provider with the least it must have.
constexpr const char* kCodexProvider =
    R"({"version":2,"providers":{"cx":{"driver":"codex","base_url":"http://127.0.0.1:9/v1","default_model":"m","models":{"m":{"context_window":1000,"input_modalities":["text"]}}}}})";
// The providers once cx is gone, the built-in provider still allowed.
constexpr const char* kWithoutCx = R"({"version":2,"providers":{}})";
// A successful completion for login L2. A fresh session's POST starts two codex processes: the
// first reads the account, the second starts the login as the script's second pid line and so gets
// CODE-2 and L2.
constexpr const char* kSignedIn = R"({"loginId":"L2","success":true,"error":null})";

class CodexLogin : public RouterFixture {
 protected:
  // SIGPIPE is ignored so that writing to a fake codex whose pipe has closed gives an error
  // instead of ending the test process.
  CodexLogin() {
    job::ignore_sigpipe();
    // The default account matches kIdle: none, with OpenAI auth required.
    write_account(R"({"account":null,"requiresOpenaiAuth":true})");
  }

  // The script reads account.json again on every account/read, so a change reaches only codex
  // processes that read the account afterwards.
  void write_account(const std::string& json) {
    std::ofstream(dir_.path() / "account.json") << json;
  }
  // The completion codex sends for login `login_id`.
  void complete(const std::string& login_id, const std::string& params) {
    // The script polls for this file and prints it as soon as it exists. Writing to a .tmp name
    // and renaming keeps it from ever printing a half-written file, because a rename within one
    // filesystem is atomic.
    const auto file = dir_.path() / ("complete-" + login_id + ".json");
    std::ofstream(file.string() + ".tmp")
        << R"({"jsonrpc":"2.0","method":"account/login/completed","params":)" << params << "}\n";
    std::filesystem::rename(file.string() + ".tmp", file);
  }

  // The script checks the working directory first. Started in the session folder, it execs the
  // scripted session agent before recording any pid, so session codexes never appear in
  // codex.pids. Anywhere else it accepts only the single argument app-server (other arguments exit
  // 99), appends its pid, and takes n from the line count, so the nth sign-in codex since
  // codex.pids was last removed answers CODE-n/Ln. The optional login.json replaces the
  // login/start answer, and a background loop sends complete-Ln.json once it appears.
  std::string fake_codex() {
    // The path is made canonical because `pwd -P` prints the physical path. Without this, a
    // symlinked temp folder would never match, and sessions would get the sign-in script instead.
    const std::string session_dir = std::filesystem::canonical(work_dir()).string();
    return write_script(dir_.path(), "codex-signin", "D='" + dir_.path().string() + "'\n" +
                        "[ \"$(pwd -P)\" = '" + session_dir + "' ] && exec '" +
                        session_codex_.program().string() + "' \"$@\"" + R"sh(
[ "$*" = app-server ] || exit 99
echo $$ >> "$D/codex.pids"
n=$(wc -l < "$D/codex.pids" | tr -d ' ')
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/^{"id":\([^,]*\),.*/\1/p')
  method=$(printf '%s' "$line" | sed -n 's/.*"method":"\([^"]*\)".*/\1/p')
  case "$method" in
    initialize) echo "{\"id\":$id,\"result\":{\"userAgent\":\"fake\"}}" ;;
    account/read) echo "{\"id\":$id,\"result\":$(cat "$D/account.json")}" ;;
    account/login/start)
      if [ -e "$D/login.json" ]; then result=$(cat "$D/login.json")
      else result="{\"verificationUrl\":\"https://auth.example/device\",\"userCode\":\"CODE-$n\",\"loginId\":\"L$n\"}"; fi
      echo "{\"id\":$id,\"result\":$result}"
      f="$D/complete-L$n.json"
      ( while [ ! -e "$f" ]; do sleep 0.05; done; cat "$f" ) & ;;
    *) echo "{\"id\":$id,\"error\":{\"code\":-32601,\"message\":\"no $method here\"}}" ;;
  esac
done)sh");
  }
  // The runs of the sessions' codex, in start order.
  std::vector<harness_test::AgentRecord> session_runs() const { return session_codex_.runs(); }

  // One pid per app-server start, in start order, because the script appends.
  std::vector<pid_t> codex_pids() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines_of(dir_.path() / "codex.pids")) pids.push_back(std::stoi(line));
    return pids;
  }
  // This is true when no pid was recorded.
  bool all_codex_gone() const {
    for (pid_t pid : codex_pids()) {
      if (!process_gone(pid)) return false;
    }
    return true;
  }

  // An empty providers string leaves the engine's providers unchanged, with the built-in one on.
  void run(std::function<awaitable<void>(api::Router&)> body, const std::string& providers = {}) {
    run_router(std::move(body), [&](engine::Engine& engine) {
      engine.with_codex_bin(fake_codex());
      if (!providers.empty()) engine.with_providers(registry(providers));
    });
  }

  // Opens a session in work_dir, so its codex is the scripted agent, and returns that session's
  // codex-login path.
  awaitable<std::string> session(api::Router& router, engine::Driver driver,
                                 std::optional<std::string> provider = std::nullopt) {
    const auto id = support::new_uuid_v7();
    AWAIT_INTO(opened,
               router.state().engine->open_session(id, work_dir(), {}, std::move(provider), driver));
    EXPECT_TRUE(opened) << opened.error().full();
    co_return "/api/v1/sessions/" + id.to_string() + "/codex-login";
  }

  // The open session whose codex-login endpoint is `target`.
  static awaitable<engine_test::HandlePtr> handle_of(api::Router& router,
                                                     const std::string& target) {
    const std::string prefix = "/api/v1/sessions/";
    // 36 is the length of a UUID's hyphenated text form. An unparsable id or a session that is not
    // open gives nullptr.
    const auto id = support::Uuid::parse(target.substr(prefix.size(), 36));
    if (!id) co_return nullptr;
    AWAIT_INTO(open, router.state().engine->lookup_open(id.value()));
    co_return open ? *open : nullptr;
  }

  // The status once no sign-in waits any more.
  static awaitable<std::string> settled(api::Router& router, std::string target) {
    // Polls GET until no attempt waits and returns that last body. While an attempt waits, GET
    // asks codex nothing, so only the final poll reads the account.
    auto asking = eventually_answer<std::string>(
        [&]() -> awaitable<std::string> {
          AWAIT_INTO(status, call(router, "GET", target));
          co_return status.body;
        },
        [](const std::string& body) { return body.find(R"("sign_in":null)") != std::string::npos; });
    co_return co_await std::move(asking);
  }

  // No completion of t-1 is scripted, so once a turn starts it stays running. The busy restart
  // case relies on this.
  static nlohmann::json session_codex_steps() {
    namespace script = harness_test::codex_script;
    nlohmann::json steps = script::steps({script::open_thread("thread/start", {{"id", "th-1"}}),
                                          script::answer("turn/start", {{"turn", {{"id", "t-1"}}}})});
    steps.push_back({{"ignore_eof", true}});
    return steps;
  }
  harness_test::ScriptedAgent session_codex_{dir_.path(), "codex-session", session_codex_steps()};
};

TEST_F(CodexLogin, StatusAndWhoCanSignIn) {
  struct Case {
    const char* name;
    std::string account;
    // With no providers and the built-in provider on, a session without a provider runs on codex's
    // own login.
    std::string providers;                // empty: none, the built-in provider on
    std::optional<std::string> provider;  // the session's
    std::string answer;
    std::string later = {};  // the providers from when the session is open; empty: unchanged
  };
  const std::string codex_provider = kCodexProvider;
  const std::string no_builtin =
      R"({"version":2,"builtin":false,"providers":{"cx":{"driver":"codex","base_url":"http://127.0.0.1:9/v1","default_model":"m","models":{"m":{"context_window":1000,"input_modalities":["text"]}}}}})";
  // Only sessions on codex's own login whose account does not bar it may start a sign-in. An
  // apiKey account, requiresOpenaiAuth false, a configured codex provider, or no built-in provider
  // each give can_sign_in false. A provider removed after the session opened falls back to kIdle.
  const Case cases[] = {
      {"no account, requiresOpenaiAuth missing counts as true", R"({"account":null})", "",
       std::nullopt, kIdle},
      {"a ChatGPT account may sign in again", R"({"account":{"type":"chatgpt"}})", "",
       std::nullopt,
       R"({"account":"chatgpt","can_sign_in":true,"error":null,"logged_in":true,"sign_in":null})"},
      {"an API key", R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})", "",
       std::nullopt,
       R"({"account":"apiKey","can_sign_in":false,"error":null,"logged_in":true,"sign_in":null})"},
      {"codex configured onto a provider without OpenAI",
       R"({"account":null,"requiresOpenaiAuth":false})", "", std::nullopt,
       R"({"account":null,"can_sign_in":false,"error":null,"logged_in":false,"sign_in":null})"},
      {"a session on a configured codex provider", R"({"account":null})", codex_provider, "cx",
       R"({"account":null,"can_sign_in":false,"error":null,"logged_in":false,"sign_in":null})"},
      {"no built-in provider", R"({"account":null})", no_builtin, "cx",
       R"({"account":null,"can_sign_in":false,"error":null,"logged_in":false,"sign_in":null})"},
      {"no built-in provider, a session naming none", R"({"account":null})", no_builtin,
       std::nullopt,
       R"({"account":null,"can_sign_in":false,"error":null,"logged_in":false,"sign_in":null})"},
      {"the session's provider no longer configured", R"({"account":null})", codex_provider,
       "cx", kIdle, kWithoutCx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_account(c.account);
    // Each case starts its pid count from scratch, so all_codex_gone looks only at this case's
    // codex runs.
    std::filesystem::remove(dir_.path() / "codex.pids");
    run(
        [&](api::Router& router) -> awaitable<void> {
          AWAIT_INTO(target, session(router, engine::Driver::codex, c.provider));
          // Swapping the registry after the open stands in for a configuration change under an
          // open session.
          if (!c.later.empty()) router.state().engine->with_providers(registry(c.later));
          AWAIT_INTO(status, call(router, "GET", target));
          EXPECT_EQ(status.status, 200u) << status.body;
          EXPECT_EQ(status.body, c.answer);
          // The expected POST status comes from the expected body: 200 when sign-in is allowed,
          // otherwise 409 with the fixed text.
          const bool can = c.answer.find(R"("can_sign_in":true)") != std::string::npos;
          AWAIT_INTO(start, call(router, "POST", target));
          EXPECT_EQ(start.status, can ? 200u : 409u) << start.body;
          if (!can) {
            EXPECT_EQ(start.body, "this session does not run on codex's own ChatGPT login");
          }
          // DELETE answers 204 even when no attempt exists, as in every can_sign_in false case.
          AWAIT_INTO(cancel, call(router, "DELETE", target));
          EXPECT_EQ(cancel.status, 204u);
          // The codex started for each account read must end too, not only the login codex.
          AWAIT_INTO(gone, eventually([&] { return all_codex_gone(); }));
          EXPECT_TRUE(gone) << "every account read's codex has ended";
        },
        c.providers);
  }
}

// Claude sessions get 400 for both GET and POST. An unknown session gets 404 for GET but 204 for
// DELETE.
TEST_F(CodexLogin, ClaudeSessionsAreRefusedAndStartNoCodex) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::claude));
    for (const char* method : {"GET", "POST"}) {
      AWAIT_INTO(answer, call(router, method, target));
      EXPECT_EQ(answer.status, 400u);
      EXPECT_EQ(answer.body, "only codex sessions sign in to Codex");
    }
    AWAIT_INTO(unknown, call(router, "GET", std::string("/api/v1/sessions/") + kUnknownSession +
                                                "/codex-login"));
    EXPECT_EQ(unknown.status, 404u);
    AWAIT_INTO(cancel, call(router, "DELETE", std::string("/api/v1/sessions/") +
                                                  kUnknownSession + "/codex-login"));
    EXPECT_EQ(cancel.status, 204u);
  });
  // No codex ever appended a pid, so none was started for a claude session or an unknown one.
  EXPECT_TRUE(codex_pids().empty());
}

TEST_F(CodexLogin, WhileAnAttemptWaitsTheStatusShowsItAndOtherCompletionsAreIgnored) {
  support::testing::LogCapture log("info");
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::codex));
    AWAIT_INTO(start, call(router, "POST", target));
    EXPECT_EQ(start.status, 200u) << start.body;
    // The first codex read the account, the second waits for the sign-in.
    EXPECT_EQ(start.body, R"({"user_code":"CODE-2","verification_url":"https://auth.example/device"})");
    write_account(R"({"account":{"type":"apiKey"}})");  // not asked while a sign-in waits
    AWAIT_INTO(waiting, call(router, "GET", target));
    EXPECT_EQ(waiting.body,
              R"({"account":null,"can_sign_in":true,"error":null,"logged_in":false,)"
              R"("sign_in":{"user_code":"CODE-2","verification_url":"https://auth.example/device"}})");
    // Still two pids: the status while waiting comes from the attempt, not from a new account
    // read.
    EXPECT_EQ(codex_pids().size(), 2u) << "the status asked codex nothing";
    // Another attempt's completion is not this one's.
    complete("L9", R"({"loginId":"L2","success":false,"error":"not for you"})");
    complete("L2", R"({"loginId":"L1","success":false,"error":"not yours"})");
    co_await pause(300ms);
    AWAIT_INTO(still, call(router, "GET", target));
    EXPECT_NE(still.body.find(R"("user_code":"CODE-2")"), std::string::npos) << still.body;
    // The L2 file has already been printed; removing it leaves no stale completion behind.
    std::filesystem::remove(dir_.path() / "complete-L2.json");
  });
  EXPECT_EQ(log.lines_with("signed in to Codex"), 0u);
  EXPECT_EQ(codex_pids().size(), 2u);
}

// Each case runs a fresh router with a fresh pid count, so the attempt's codex is always pids[1]
// with login L2.
TEST_F(CodexLogin, TheOutcomeOfAnAttempt) {
  struct Case {
    const char* name;
    std::optional<std::string> completion;  // none: codex sends nothing
    bool kill_codex;                        // codex ends while the attempt waits
    std::string error;                      // null, or the status's error text
    bool signed_in;
  };
  const Case cases[] = {
      {"success", kSignedIn, false, "null", true},
      {"codex's own failure text", R"({"loginId":"L2","success":false,"error":"denied"})", false,
       R"("denied")", false},
      {"a failure without text", R"({"loginId":"L2","success":false})", false,
       R"("codex could not sign in")", false},
      {"codex ends first", std::nullopt, true, R"("codex exited before the sign-in finished")",
       false},
      {"no outcome before the deadline", std::nullopt, false,
       R"("timed out waiting for the codex sign-in")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "codex.pids");
    // A completion from an earlier case would otherwise be printed at once by the next case's L2
    // codex.
    for (const char* stale : {"complete-L2.json"}) std::filesystem::remove(dir_.path() / stale);
    support::testing::LogCapture log("info");
    run([&](api::Router& router) -> awaitable<void> {
      // Only the case that expects a timeout gets the short 500ms limit. The others get 30s so a
      // slow run still sees the completion or the kill first.
      router.state().codex_logins->login_limit = c.completion || c.kill_codex ? 30s : 500ms;
      AWAIT_INTO(target, session(router, engine::Driver::codex));
      AWAIT_INTO(start, call(router, "POST", target));
      EXPECT_EQ(start.status, 200u) << start.body;
      if (c.completion) complete("L2", *c.completion);
      // pids[1] is the codex waiting for the sign-in. The size check keeps the index in range.
      if (c.kill_codex && codex_pids().size() == 2) ::kill(codex_pids()[1], SIGKILL);
      AWAIT_INTO(status, settled(router, target));
      // c.error is a raw JSON fragment: an unquoted null or a quoted message.
      EXPECT_NE(status.find(R"("error":)" + c.error), std::string::npos) << status;
      EXPECT_NE(status.find(R"("sign_in":null)"), std::string::npos) << status;
      AWAIT_INTO(gone, eventually([&] { return all_codex_gone(); }));
      EXPECT_TRUE(gone) << "the attempt's codex has ended";
      // A failure's error stays in the status until DELETE clears it.
      if (!c.signed_in) {
        AWAIT_INTO(cancel, call(router, "DELETE", target));
        AWAIT_INTO(cleared, call(router, "GET", target));
        EXPECT_NE(cleared.body.find(R"("error":null)"), std::string::npos) << cleared.body;
      }
    });
    // Only a success logs the sign-in and restarts the session process, once each.
    EXPECT_EQ(log.lines_with("signed in to Codex"), c.signed_in ? 1u : 0u) << log.text();
    EXPECT_EQ(log.lines_with("restarting session process"), c.signed_in ? 1u : 0u) << log.text();
  }
}

TEST_F(CodexLogin, ANewStartForgetsTheLastFailure) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::codex));
    AWAIT_INTO(start, call(router, "POST", target));
    EXPECT_EQ(start.status, 200u) << start.body;
    complete("L2", R"({"loginId":"L2","success":false,"error":"denied"})");
    // settled's last GET reads the account with codex 3.
    AWAIT_INTO(failed, settled(router, target));
    EXPECT_NE(failed.find(R"("error":"denied")"), std::string::npos) << failed;
    AWAIT_INTO(again, call(router, "POST", target));
    EXPECT_EQ(again.status, 200u) << again.body;
    AWAIT_INTO(waiting, call(router, "GET", target));
    // CODE-5, because the new start reads the account with codex 4 and logs in with codex 5. The
    // failure's error is no longer shown.
    EXPECT_EQ(waiting.body,
              R"({"account":null,"can_sign_in":true,"error":null,"logged_in":false,)"
              R"("sign_in":{"user_code":"CODE-5","verification_url":"https://auth.example/device"}})");
    AWAIT_INTO(cancel, call(router, "DELETE", target));
    EXPECT_EQ(cancel.status, 204u);
  });
}

TEST_F(CodexLogin, ASuccessWhoseRestartCannotBeAskedIsLoggedAndStands) {
  support::testing::LogCapture log("info");
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::codex));
    AWAIT_INTO(start, call(router, "POST", target));
    EXPECT_EQ(start.status, 200u) << start.body;
    // The session's actor stops while its handle stays open.
    for (auto& [id, state] : router.state().engine->open_sessions()) {
      AWAIT_INTO(open, router.state().engine->lookup_open(id));
      if (open) co_await (*open)->stop_and_wait();
    }
    complete("L2", kSignedIn);
    AWAIT_INTO(status, settled(router, target));
    // The sign-in still counts: the failed restart is only logged and puts no error in the status.
    EXPECT_NE(status.find(R"("error":null)"), std::string::npos) << status;
  });
  EXPECT_EQ(log.lines_with("signed in to Codex"), 1u) << log.text();
  const auto warned = log.matching("could not restart codex after signing in");
  ASSERT_EQ(warned.size(), 1u) << log.text();
  EXPECT_NE(warned[0].find("session harness actor"), std::string::npos) << warned[0];
}

TEST_F(CodexLogin, ALaterStartSupersedesTheWaitingAttemptWhichThenChangesNothing) {
  support::testing::LogCapture log("info");
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::codex));
    AWAIT_INTO(first, call(router, "POST", target));
    // Codex 1 read the account and codex 2 started login L2.
    EXPECT_EQ(first.body, R"({"user_code":"CODE-2","verification_url":"https://auth.example/device"})");
    AWAIT_INTO(second, call(router, "POST", target));
    // The second start reads with codex 3 and logs in with codex 4.
    EXPECT_EQ(second.body, R"({"user_code":"CODE-4","verification_url":"https://auth.example/device"})");
    const auto pids = codex_pids();
    EXPECT_EQ(pids.size(), 4u);
    if (pids.size() != 4) co_return;
    AWAIT_INTO(first_gone, eventually([&] { return process_gone(pids[1]); }));
    EXPECT_TRUE(first_gone) << "the superseded attempt's codex is ended";
    co_await pause(200ms);  // its task has seen codex end by now
    AWAIT_INTO(status, call(router, "GET", target));
    // The first attempt's ending neither cleared the second attempt nor set an error.
    EXPECT_EQ(status.body,
              R"({"account":null,"can_sign_in":true,"error":null,"logged_in":false,)"
              R"("sign_in":{"user_code":"CODE-4","verification_url":"https://auth.example/device"}})");
    AWAIT_INTO(cancel, call(router, "DELETE", target));
    EXPECT_EQ(cancel.status, 204u);
    AWAIT_INTO(idle, call(router, "GET", target));
    // After DELETE, the next status reads the account afresh and is idle.
    EXPECT_EQ(idle.body, kIdle);
    AWAIT_INTO(gone, eventually([&] { return all_codex_gone(); }));
    EXPECT_TRUE(gone) << "the cancelled attempt's codex is ended";
  });
  EXPECT_EQ(log.lines_with("signed in to Codex"), 0u) << log.text();
  EXPECT_EQ(log.lines_with("restarting session process"), 0u) << log.text();
  EXPECT_EQ(log.lines_with("could not restart codex"), 0u) << log.text();
}

TEST_F(CodexLogin, ADeviceCodeAnswerWithoutAUserCodeLeavesNoCodexAndTheRegistryAsItWas) {
  run([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(target, session(router, engine::Driver::codex));
    AWAIT_INTO(first, call(router, "POST", target));
    EXPECT_EQ(first.status, 200u);
    // From now on, login/start answers without a userCode.
    std::ofstream(dir_.path() / "login.json")
        << R"({"verificationUrl":"https://auth.example/device","loginId":"L9"})";
    AWAIT_INTO(refused, call(router, "POST", target));
    EXPECT_EQ(refused.status, 500u);
    // The second start's codex 3 read the account and codex 4 gave the bad answer.
    EXPECT_EQ(refused.body, "codex's device-code sign-in has no userCode");
    const auto pids = codex_pids();
    EXPECT_EQ(pids.size(), 4u);
    if (pids.size() != 4) co_return;
    AWAIT_INTO(gone, eventually([&] { return process_gone(pids[2]) && process_gone(pids[3]); }));
    EXPECT_TRUE(gone) << "the failed start's codex children have ended";
    EXPECT_FALSE(process_gone(pids[1])) << "the waiting attempt goes on";
    AWAIT_INTO(status, call(router, "GET", target));
    // The failed start left the registry's waiting attempt, CODE-2, in place.
    EXPECT_NE(status.body.find(R"("user_code":"CODE-2")"), std::string::npos) << status.body;
  });
}

// Whether `run` was sent the request `method`.
bool codex_was_asked(const harness_test::AgentRecord& run, const std::string& method) {
  // Every JSON value the agent read on stdin is checked. Values that are not objects are skipped.
  for (const auto& value : run.stdin_values()) {
    if (value.is_object() && value.value("method", "") == method) return true;
  }
  return false;
}

TEST_F(CodexLogin, ASignInRestartsAnIdleSessionOnlyAndLeavesABusyOneRunning) {
  struct Case {
    const char* name;
    bool busy;  // a turn runs when the sign-in succeeds
  };
  const Case cases[] = {{"idle", false}, {"a turn running", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session agent's record is removed too, so session_runs counts only this case's runs.
    std::filesystem::remove(dir_.path() / "codex.pids");
    std::filesystem::remove(dir_.path() / "complete-L2.json");
    std::filesystem::remove(dir_.path() / "codex-session.record.jsonl");
    support::testing::LogCapture log("info");
    std::string signed_in_id;
    std::string bystander_id;
    run([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(target, session(router, engine::Driver::codex));
      // The bystander opens in the same folder, so any codex it started would also be recorded as
      // a session run.
      AWAIT_INTO(bystander, session(router, engine::Driver::codex));
      AWAIT_INTO(handle, handle_of(router, target));
      CO_ASSERT_TRUE(handle != nullptr);
      signed_in_id = handle->id().to_string();
      // The session id is cut from the bystander's codex-login path, after the prefix.
      bystander_id = bystander.substr(std::string("/api/v1/sessions/").size(), 36);
      // In the busy case, a message starts the session's codex and the turn, which never ends. The
      // wait ensures the turn is running before sign-in.
      if (c.busy) {
        AWAIT_INTO(sent, engine_test::send_message(*handle, "keep going"));
        CO_ASSERT_TRUE(sent.has_value());
        AWAIT_INTO(in_turn, eventually([&] {
                     const auto runs = session_runs();
                     return runs.size() == 1 && codex_was_asked(runs[0], "turn/start");
                   }));
        CO_ASSERT_TRUE(in_turn);
      }
      AWAIT_INTO(start, call(router, "POST", target));
      EXPECT_EQ(start.status, 200u) << start.body;
      // L2, because the session codex records no pid: the POST's read is codex 1 and its login is
      // codex 2.
      complete("L2", kSignedIn);
      AWAIT_INTO(signed_in, eventually([&] { return log.lines_with("signed in to Codex") > 0; }));
      EXPECT_TRUE(signed_in) << log.text();
      if (!c.busy) {
        // An idle session has no codex running yet, so its restart is what starts the one run that
        // opens a thread.
        AWAIT_INTO(started, eventually([&] {
                     const auto runs = session_runs();
                     return runs.size() == 1 && codex_was_asked(runs[0], "thread/start");
                   }));
        EXPECT_TRUE(started) << "the restart started no codex";
      }
      // The actor answers asks in order: once it answers this one, it has
      // answered the restart.
      AWAIT_INTO(state, engine::attach_state(*handle));
      EXPECT_TRUE(state.has_value()) << state.error().full();
      EXPECT_TRUE(handle->process_alive());
      const auto runs = session_runs();
      // The bystander never starts a codex, and a busy session's codex is kept rather than
      // replaced.
      EXPECT_EQ(runs.size(), 1u) << "one codex for the session, never replaced";
      if (runs.size() == 1) {
        EXPECT_FALSE(process_gone(runs[0].pid));
        if (c.busy) {
          EXPECT_FALSE(runs[0].saw_eof) << "the busy codex was told to end";
        }
      }
    });
    EXPECT_EQ(log.lines_with("signed in to Codex"), 1u) << log.text();
    EXPECT_EQ(log.lines_with("could not restart codex"), 0u) << log.text();
    const auto restarts = log.matching("restarting session process");
    // Only the idle case restarts, and only the signed-in session.
    ASSERT_EQ(restarts.size(), c.busy ? 0u : 1u) << log.text();
    if (!c.busy) {
      EXPECT_NE(restarts[0].find(signed_in_id), std::string::npos) << restarts[0];
      EXPECT_EQ(restarts[0].find(bystander_id), std::string::npos) << "no other session restarts";
    }
  }
}

TEST_F(CodexLogin, ASessionWhoseProviderIsNoLongerConfiguredSignsInAndRestartsOnCodexsOwnLogin) {
  support::testing::LogCapture log("info");
  std::string target;
  // The session is made on the codex provider cx ...
  run(
      [&](api::Router& router) -> awaitable<void> {
        // This router run only records the session on cx. The second run plays the daemon coming
        // back.
        AWAIT_INTO(made, session(router, engine::Driver::codex, "cx"));
        target = made;
      },
      kCodexProvider);
  // ... and the daemon comes back without it.
  run(
      [&](api::Router& router) -> awaitable<void> {
        AWAIT_INTO(status, call(router, "GET", target));
        EXPECT_EQ(status.body, kIdle) << "it runs on codex's own login now";
        AWAIT_INTO(start, call(router, "POST", target));
        EXPECT_EQ(start.status, 200u) << start.body;
        // The status and the start each read the account first.
        complete("L3", R"({"loginId":"L3","success":true,"error":null})");
        AWAIT_INTO(started, eventually([&] {
                     const auto runs = session_runs();
                     return runs.size() == 1 && codex_was_asked(runs[0], "thread/start");
                   }));
        EXPECT_TRUE(started) << "the restart started no codex";
        AWAIT_INTO(handle, handle_of(router, target));
        CO_ASSERT_TRUE(handle != nullptr);
        AWAIT_INTO(state, engine::attach_state(*handle));
        EXPECT_TRUE(state.has_value()) << state.error().full();
        EXPECT_TRUE(handle->process_alive());
        const auto runs = session_runs();
        CO_ASSERT_TRUE(runs.size() == 1u);
        // The session codex was started with the single argument app-server.
        EXPECT_EQ(runs[0].argv, std::vector<std::string>{"app-server"})
            << "the gone provider's model catalogue is not handed to codex";
        // The session's stored provider is cleared.
        EXPECT_EQ(row(*router.state().engine, handle->id())->provider, std::nullopt);
      },
      kWithoutCx);
  // The missing provider is logged once across the whole test.
  EXPECT_EQ(log.lines_with("provider is no longer configured"), 1u) << log.text();
  EXPECT_EQ(log.lines_with("signed in to Codex"), 1u) << log.text();
  EXPECT_EQ(log.lines_with("restarting session process"), 1u) << log.text();
  EXPECT_EQ(log.lines_with("could not restart codex"), 0u) << log.text();
}

}  // namespace
}  // namespace api_test
