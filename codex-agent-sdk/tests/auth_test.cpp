// Signing codex in, against small fake codex programs.

#include "codex-agent-sdk/auth.hpp"

#include <signal.h>

#include "helpers.hpp"
#include "support/version.hpp"

namespace {

using namespace codex_test;
namespace auth = codex::auth;

class AuthTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so io is drained while dir and its scripts
  // still exist.
  void TearDown() override { drain(io); }

  // A fake codex that logs what it reads, answers "initialize", answers the
  // second request with `second` (the whole reply after the id), then writes
  // `then` (shell commands) and reads on until its input closes.
  fs::path fake_codex(const std::string& second, const std::string& then = "") {
    // The script first writes its own pid to pid_file so fake_ended can probe it. It appends the
    // first two lines it reads to log_file. Its replies carry the fixed ids 1 and 2, so the client
    // must number initialize 1 and the next request 2.
    return write_script(dir.path(), "codex",
                        R"sh(echo $$ > ")sh" + pid_file().string() + R"sh("
IFS= read -r line; printf '%s\n' "$line" >> ")sh" +
                            log_file().string() + R"sh("
printf '{"id":1,"result":{"userAgent":"fake"}}\n'
IFS= read -r line; printf '%s\n' "$line" >> ")sh" +
                            log_file().string() + R"sh("
printf '{"id":2,%s}\n' ')sh" +
                            second + R"sh('
)sh" + then + R"sh(
while IFS= read -r line; do printf '%s\n' "$line" >> ")sh" +
                            log_file().string() + R"sh("; done
)sh");
  }

  fs::path log_file() const { return dir.path() / "stdin.log"; }
  fs::path pid_file() const { return dir.path() / "pid"; }

  // Whether the fake codex has ended (and been reaped).
  bool fake_ended() {
    const pid_t pid = std::stoi(read_file(pid_file()));
    // Signal 0 only probes, and it still succeeds on an unreaped zombie, so a true result means
    // the process is gone and reaped.
    return run_until(io, [&] { return ::kill(pid, 0) != 0; });
  }

  asio::io_context io;
  TempDir dir;
};

// account_type is taken only when account is an object whose type is a string.
// requires_openai_auth is taken only when the flag is a boolean. Any other shape, including text
// or null, leaves the default of true.
TEST(AccountStatusFrom, ReadsOnlyWhatHasTheRightType) {
  const struct {
    const char* name;
    json answer;
    std::optional<std::string> account_type;
    bool requires_openai_auth;
  } cases[] = {
      {"an empty answer", json::object(), std::nullopt, true},
      {"signed in with a key",
       {{"account", {{"type", "apiKey"}}}, {"requiresOpenaiAuth", false}},
       "apiKey",
       false},
      {"the flag as text", {{"requiresOpenaiAuth", "false"}}, std::nullopt, true},
      {"a null flag", {{"requiresOpenaiAuth", nullptr}}, std::nullopt, true},
      {"an account type that is a number", {{"account", {{"type", 3}}}}, std::nullopt, true},
      {"an account that is not an object", {{"account", "chatgpt"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = auth::account_status_from(c.answer);
    EXPECT_EQ(status.account_type, c.account_type);
    EXPECT_EQ(status.requires_openai_auth, c.requires_openai_auth);
  }
}

// The log pins the exact wire lines: compact JSON with sorted keys, clientInfo naming the daemon
// version, and account/read sent with an empty params object. fake_ended shows the call ends its
// codex.
TEST_F(AuthTest, AccountStatusSaysWhoWeAreAndAsksForTheAccount) {
  auto codex = fake_codex(R"("result":{"account":{"type":"chatgpt"},"requiresOpenaiAuth":true})");
  auto status = run(io, [&] { return auth::codex_account_status(codex); });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value().account_type, "chatgpt");
  EXPECT_TRUE(status.value().requires_openai_auth);
  EXPECT_EQ(read_file(log_file()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientInfo\":"
            "{\"name\":\"fernhollow\",\"version\":\"" +
                std::string(support::kDaemonVersion) +
                "\"}}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"account/read\",\"params\":{}}\n");
  EXPECT_TRUE(fake_ended());
}

// Four ways to fail, each with its own message: an error reply passes its message on after "codex
// error: ", a silent codex hits the limit, a codex that exits gives an early-exit error, and a
// missing program gives a spawn error.
TEST_F(AuthTest, FailuresOfTheRequestsComeBackAsTheySay) {
  auto status = run(io, [&] {
    return auth::codex_account_status(fake_codex(R"("error":{"code":-32600,"message":"no auth"})"));
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "codex error: no auth");
  EXPECT_TRUE(fake_ended());

  // exec keeps the shell's pid, so the pid written here is the sleep that fake_ended later checks.
  auto silent = write_script(dir.path(), "silent-codex",
                             "echo $$ > \"" + pid_file().string() + "\"\nexec sleep 30\n");
  // The 300ms limit is given instead of the default, so the test does not wait on the 30-second
  // sleep.
  status = run(io, [&] { return auth::codex_account_status(silent, 300ms); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "timed out waiting for codex to answer initialize");
  EXPECT_TRUE(fake_ended());

  auto gone = write_script(dir.path(), "gone-codex", "exit 3\n");
  status = run(io, [&] { return auth::codex_account_status(gone); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "codex exited before responding to initialize");

  // Nothing is written at this path, so spawning it fails.
  const auto missing = dir.path() / "missing-codex";
  status = run(io, [&] { return auth::codex_account_status(missing); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to spawn " + missing.string() + " \u2014 is it on PATH?");
}

// The answer is checked in the order verificationUrl, userCode, loginId, and the first bad field
// is named. In the second case userCode is a number and loginId is absent, and userCode is the one
// reported.
TEST_F(AuthTest, ADeviceLoginAnswerMustHoldItsThreeTexts) {
  const struct {
    const char* name;
    std::string answer;
    std::string missing;
  } cases[] = {
      {"no verification page", R"({"userCode":"ABCD","loginId":"l1"})", "verificationUrl"},
      {"a code that is a number, and no login id",
       R"({"verificationUrl":"https://example.invalid/device","userCode":1234})", "userCode"},
      {"a login id that is null",
       R"({"verificationUrl":"https://example.invalid/device","userCode":"ABCD","loginId":null})",
       "loginId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codex = fake_codex("\"result\":" + c.answer);
    auto login = run(io, [&] { return auth::start_device_login(codex); });
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message(), "codex's device-code sign-in has no " + c.missing);
    EXPECT_TRUE(fake_ended());
    // The script appends to the log, so it is removed to give the next case a fresh one.
    fs::remove(log_file());
  }
}

// The whole second reply after the id, for a device login that succeeds in starting with login id
// "mine".
constexpr const char* kLoginAnswer =
    R"("result":{"verificationUrl":"https://example.invalid/device","userCode":"ABCD-1234","loginId":"mine"})";

// codex_wait_for_login skips completions for other login ids, non-string ids such as 7, unrelated
// notifications and codex's own requests. Success needs success to be the boolean true. On failure
// the params' error text is used, or "codex could not sign in" when there is none. An exit before
// the matching completion is its own error.
TEST_F(AuthTest, TheLoginWaitsForItsOwnCompletion) {
  const struct {
    const char* name;
    std::string then;   // what codex writes after answering the login start
    std::string error;  // empty for success
  } cases[] = {
      {"another login's completion first",
       R"(printf '{"method":"account/login/completed","params":{"loginId":"other","success":false,"error":"not you"}}\n'
printf '{"method":"account/login/completed","params":{"loginId":"mine","success":true}}\n')",
       ""},
      {"unrelated messages first, codex's own request unanswered",
       R"(printf '{"method":"account/updated","params":{}}\n{"id":0,"method":"item/tool/call","params":{}}\n'
printf '{"method":"account/login/completed","params":{"loginId":7,"success":false}}\n'
printf '{"method":"account/login/completed","params":{"loginId":"mine","success":true}}\n')",
       ""},
      {"failed without a reason",
       R"(printf '{"method":"account/login/completed","params":{"loginId":"mine","success":false}}\n')",
       "codex could not sign in"},
      {"success that is not true, with a reason",
       R"(printf '{"method":"account/login/completed","params":{"loginId":"mine","success":"true","error":"device code expired"}}\n')",
       "device code expired"},
      {"codex exits first",
       R"(printf '{"method":"account/login/completed","params":{"loginId":"other","success":true}}\n'
exit 0)",
       "codex exited before the sign-in finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codex = fake_codex(kLoginAnswer, c.then);
    auto login = run(io, [&] { return auth::start_device_login(codex); });
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(login.value().verification_url, "https://example.invalid/device");
    EXPECT_EQ(login.value().user_code, "ABCD-1234");
    EXPECT_EQ(login.value().login_id, "mine");

    // The wait reads from the message stream of the server that the login result holds.
    auto done = run(io, [&] {
      return auth::codex_wait_for_login(login.value().server.incoming, login.value().login_id);
    });
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
    }
    // Nothing was written after the login start: codex's requests go unanswered.
    auto log = read_file(log_file());
    // Only two lines ever reach codex, initialize and the login start, so the item/tool/call
    // request got no reply.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("\"params\":{\"type\":\"chatgptDeviceCode\"}"), std::string::npos) << log;

    { auto finished = std::move(login).value(); }
    EXPECT_TRUE(fake_ended());
    fs::remove(log_file());
  }
}

// With no then, the fake never sends a completion and keeps reading, so only the 300ms limit ends
// the wait.
TEST_F(AuthTest, TheLoginWaitHasALimit) {
  auto codex = fake_codex(kLoginAnswer);
  auto login = run(io, [&] { return auth::start_device_login(codex); });
  ASSERT_TRUE(login) << login.error();
  auto done = run(
      io, [&] { return auth::codex_wait_for_login(login.value().server.incoming, "mine", 300ms); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "timed out waiting for the codex sign-in");
}

}  // namespace
