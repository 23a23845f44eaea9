/*
 * Tests the sign-in helpers against shell scripts written into a `TempDir` that play the `claude`
 * program. Each script first checks its arguments and environment, exiting 99 or 98 on a mismatch,
 * and then prints whatever the case needs. `claude_auth_status` is checked for how it parses the
 * status and reports errors. `claude_login_url` is checked for how it picks a URL out of a spawned
 * process's output. `claude_login_start` followed by `claude_login_submit` covers the two-step
 * login, including the `SignInLimits` timeouts. Every coroutine is driven to completion by `run`
 * on an `io_context` that the test owns.
 */
#include "claude-agent-sdk/sign_in.hpp"

#include <gtest/gtest.h>

#include "fake_child.hpp"
#include "job/sigpipe.hpp"

namespace claude::auth {
namespace {

using namespace claude_test;

// The status is parsed from standard output whatever the exit status. When parsing fails, the
// report is the message with the exit code (or signal), then standard error trimmed of surrounding
// spaces, then the parser's error. For example, the "empty object" case prints `{}` and writes `
// no credentials ` to standard error, which gives "(exit code: 0): no credentials: missing field
// `loggedIn`".
TEST(ClaudeAuthStatus, ReadsTheStatusWhateverTheExit) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<AuthStatus> status;
    const char* error;  // the whole report: the message, then the reader's error
  };
  // Two rules show here: unknown keys such as `email` are ignored, and a second value after the
  // first object makes the reader fail rather than being dropped.
  const Case cases[] = {
      {"logged out", R"(echo '{"loggedIn":false,"authMethod":"none"}')", AuthStatus{false, "none"},
       nullptr},
      {"method kept, other keys ignored, failing exit",
       R"(printf ' {"loggedIn":true,"authMethod":"claude.ai","email":"x"}\n'; exit 1)",
       AuthStatus{true, "claude.ai"}, nullptr},
      {"empty object", R"(echo '{}'; echo '  no credentials ' >&2)", std::nullopt,
       "claude auth status printed no status (exit code: 0): no credentials: missing field "
       "`loggedIn`"},
      {"loggedIn is required", R"(echo '{"authMethod":"x"}'; exit 2)", std::nullopt,
       "claude auth status printed no status (exit code: 2): : missing field `loggedIn`"},
      {"authMethod is required", R"(echo '{"loggedIn":true}'; exit 1)", std::nullopt,
       "claude auth status printed no status (exit code: 1): : missing field `authMethod`"},
      {"two values", R"(echo '{"loggedIn":true,"authMethod":"none"} {}')", std::nullopt,
       "claude auth status printed no status (exit code: 0): : trailing characters at line 1 "
       "column 39"},
      {"ended by a signal, which has no code", R"(echo '{}'; kill -TERM $$)", std::nullopt,
       "claude auth status printed no status (signal: 15): : missing field `loggedIn`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and `io_context` for every case, so no script or pending work carries over
    // to the next case.
    TempDir dir;
    asio::io_context io;
    // Answers only to the exact arguments, and shows the provider's key.
    std::string program = dir.script(
        "claude", std::string("[ \"$*\" = 'auth status --json' ] || exit 99\n") +
                      "[ \"$ANTHROPIC_API_KEY\" = sk-test ] || exit 98\n" + c.body + "\n");
    AnthropicEnv env;
    // The script exits 98 unless this key reaches its environment as `ANTHROPIC_API_KEY`, so a key
    // that is not passed through shows up as a parse failure.
    env.api_key = "sk-test";
    auto status = run(io, [&] { return claude_auth_status(io.get_executor(), program, env); });
    // A case with an expected status must succeed, and printing the full chain makes an unexpected
    // failure readable; otherwise the whole error report is compared word for word.
    if (c.status) {
      ASSERT_TRUE(status) << status.error().full();
      EXPECT_EQ(status.value(), *c.status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().full(), c.error);
    }
  }
}

// A 200ms status limit against a 30-second sleep yields the timeout message, with the deadline
// error beneath it. For a program that does not exist, only the top message is compared and the
// cause beneath it is left unchecked.
TEST(ClaudeAuthStatus, SlowOrMissingProgramsFail) {
  TempDir dir;
  asio::io_context io;
  std::string slow = dir.script("slow", "sleep 30\n");
  auto timed_out = run(io, [&] {
    return claude_auth_status(io.get_executor(), slow, {}, SignInLimits{.status = 200ms});
  });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().full(),
            "timed out asking claude for its auth status: deadline has elapsed");

  auto missing =
      run(io, [&] { return claude_auth_status(io.get_executor(), "no-such-claude-y", {}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to run no-such-claude-y auth status");
}

TEST(ClaudeLoginUrl, TakesTheFirstHttpsWord) {
  struct Case {
    const char* name;
    const char* output;
    const char* expected;  // the URL, or the error
    bool is_url;
  };
  const Case cases[] = {
      {"third word, punctuation kept",
       R"(printf 'Opening browser...\nPlease visit: https://claude.ai/oauth/authorize?code=true&state=ab_c, then paste\n')",
       "https://claude.ai/oauth/authorize?code=true&state=ab_c,", true},
      {"http is not a URL here, reading goes on",
       R"(printf 'see http://insecure.example\n\thttps://\n')", "https://", true},
      {"no URL at all", R"(printf 'nothing here\n')",
       "claude auth login exited without printing a URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    asio::io_context io;
    ClaudeOptions options;
    options.program = dir.script("claude", std::string(c.output) + "\n");
    // The script runs as a real child process, and `claude_login_url` reads only from that
    // process's stdout line stream.
    auto process = ClaudeProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(process);
    auto url = run(io, [&] { return claude_login_url(process.value().stdout_lines); });
    if (c.is_url) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url.value(), c.expected);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.expected);
    }
  }
}

// SIGPIPE is ignored, so a write to a script that has already exited fails with an error instead
// of killing the test process.
class ClaudeLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { job::ignore_sigpipe(); }

  // A fake `claude auth login --claudeai`: floods standard error before its
  // URL (it would stall if nobody read it), then reads one code line and runs
  // `after` with the code in $code.
  std::string login_program(const std::string& after) {
    // The script exits 98 unless `BROWSER` is `true`, so `claude_login_start` must set that
    // variable for the login to go on.
    return dir_.script("claude", R"(
[ "$*" = 'auth login --claudeai' ] || exit 99
[ "$BROWSER" = true ] || exit 98
head -c 1048576 /dev/zero >&2
echo 'Browser did not open? Visit https://claude.ai/oauth?state=s1'
IFS= read -r code
)" + after + "\n");
  }

  // Runs both login steps in order and checks the URL in between. The started login is moved into
  // `claude_login_submit` because it is consumed there.
  support::Result<void> sign_in(const std::string& program, const std::string& code) {
    auto login = run(io_, [&] { return claude_login_start(io_.get_executor(), program, {}); });
    if (!login) return support::failure(login.error());
    EXPECT_EQ(login.value().url, "https://claude.ai/oauth?state=s1");
    return run(io_, [&] { return claude_login_submit(std::move(login).value(), code); });
  }

  TempDir dir_;
  asio::io_context io_;
};

// The code "  abc#state \n" must arrive as exactly `abc#state`: surrounding spaces and the line
// feed are trimmed. Any other value is echoed to standard error and makes the script fail.
TEST_F(ClaudeLoginTest, TheTrimmedCodeReachesClaude) {
  auto program =
      login_program(R"([ "$code" = 'abc#state' ] || { echo "got [$code]" >&2; exit 1; })");
  auto signed_in = sign_in(program, "  abc#state \n");
  EXPECT_TRUE(signed_in) << signed_in.error().full();
}

// The 200ms finish limit runs out while the script sleeps after reading the code, so the login is
// abandoned with the timeout message.
TEST_F(ClaudeLoginTest, ALoginThatDoesNotFinishInTimeIsAbandoned) {
  auto program = login_program("sleep 30");
  auto login = run(io_, [&] { return claude_login_start(io_.get_executor(), program, {}); });
  ASSERT_TRUE(login) << login.error().full();
  auto finished = run(io_, [&] {
    return claude_login_submit(std::move(login).value(), "abc#s1", SignInLimits{.finish = 200ms});
  });
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().full(),
            "timed out waiting for claude to finish signing in: deadline has elapsed");
}

// The failure message comes from the text after the "Paste code here > " prompt, trimmed. When
// that text is empty, trimmed standard error is used instead, and with neither the message is the
// generic "claude auth login failed".
TEST_F(ClaudeLoginTest, AFailureSaysWhatClaudeSaid) {
  struct Case {
    const char* name;
    const char* after;
    const char* message;
  };
  const Case cases[] = {
      {"text after the prompt",
       R"(printf 'Paste code here > OAuth error: invalid code \n'; exit 1)",
       "OAuth error: invalid code"},
      {"empty prompt, standard error",
       R"(printf 'Paste code here > \n'; echo ' token exchange failed ' >&2; exit 1)",
       "token exchange failed"},
      {"nothing said", R"(printf 'Paste code here > '; exit 1)", "claude auth login failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flood on standard error would be the fallback message; drop it here.
    auto program = dir_.script("claude", std::string(R"(
echo 'Visit https://claude.ai/oauth?state=s1'
IFS= read -r code
)") + c.after + "\n");
    auto result = sign_in(program, "code");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// There are three ways the start can fail: no URL within the 200ms `url` limit, a script that
// exits without printing a URL, and a program that cannot be run.
TEST_F(ClaudeLoginTest, StartFailures) {
  auto silent = dir_.script("silent", "sleep 30\n");
  auto timed_out = run(io_, [&] {
    return claude_login_start(io_.get_executor(), silent, {}, SignInLimits{.url = 200ms});
  });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().full(),
            "timed out waiting for claude auth login to print its URL: deadline has elapsed");

  auto quiet = dir_.script("quiet", "echo 'no link, sorry'\n");
  auto ended = run(io_, [&] { return claude_login_start(io_.get_executor(), quiet, {}); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "claude auth login exited without printing a URL");

  auto missing =
      run(io_, [&] { return claude_login_start(io_.get_executor(), "no-such-claude-z", {}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to run no-such-claude-z auth login");
}

}  // namespace
}  // namespace claude::auth
