/*
 * Tests the direct request helpers against fake claude programs written as shell scripts.
 * list_models reads answers from a spawned process's standard output lines, claude_version runs
 * the program with --version under a time bound, and context_usage_from_value picks numbers out of
 * a JSON value. Each table row gets its own temporary directory, script and io_context, and its
 * coroutine is driven to completion through run, so no state passes between cases. Expected errors
 * are compared as exact message text.
 */
#include "claude-agent-sdk/direct_requests.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/process.hpp"
#include "fake_child.hpp"

namespace claude {
namespace {

using namespace claude_test;
using nlohmann::json;

TEST(ListModels, SkipsEverythingButTheMatchingAnswer) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<json> models;  // else: the error
    const char* error;
  };
  // Only the control response whose request_id is the string "m1" counts: blank lines, text, a
  // system event and responses with another id or a numeric id are passed over, and the model
  // elements are kept as given, even one that is a plain string.
  const Case cases[] = {
      {"answer after noise",
       R"(printf '\n  \nbanner\n{"type":"system","subtype":"init"}\n'
printf '{"type":"control_response","response":{"request_id":"other","response":{"models":[1]}}}\n'
printf '{"type":"control_response","response":{"request_id":5,"response":{"models":[2]}}}\n'
printf '{"type":"control_response","response":{"request_id":"m1","response":{"models":[{"id":"a"},"b"]}}}\n'
)",
       json::array({{{"id", "a"}}, "b"}), nullptr},
      {"models is an object",
       R"(printf '{"type":"control_response","response":{"request_id":"m1","response":{"models":{}}}}\n')",
       std::nullopt, "claude answered list_models without a model array"},
      {"error answer",
       R"(printf '{"type":"control_response","response":{"request_id":"m1","subtype":"error","error":"no"}}\n')",
       std::nullopt, "claude answered list_models without a model array"},
      {"output ends first", R"(printf '{"type":"control_response","response":{}}\n')", std::nullopt,
       "claude exited before answering list_models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    asio::io_context io;
    ClaudeOptions options;
    options.program = dir.script("claude", c.output);
    auto process = ClaudeProcess::spawn(io.get_executor(), options);
    ASSERT_TRUE(process) << process.error();
    // run throws if the coroutine has not produced a value within kPatience, so a list_models that
    // never returns fails instead of hanging.
    auto models = run(io, [&] { return list_models(process.value().stdout_lines, "m1"); });
    if (c.models) {
      ASSERT_TRUE(models) << models.error();
      EXPECT_EQ(json(models.value()), *c.models);
    } else {
      ASSERT_FALSE(models);
      EXPECT_EQ(models.error().message(), c.error);
    }
  }
}

TEST(ClaudeVersion, TrimsWhatTheProgramPrints) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;  // the text, or the error with "{}" for the program
  };
  // The expected version drops the leading spaces and the trailing "\r\n", and what the script
  // writes to standard error is not part of it.
  const Case cases[] = {
      {"trimmed", R"(printf '  2.1.346 (Claude Code)\r\n'; echo noise >&2)",
       "2.1.346 (Claude Code)"},
      {"only white space", R"(printf ' \n\t\n')", "{} --version printed nothing"},
      {"failure exit", "echo 1.0; exit 3", "{} --version exited with exit status: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    asio::io_context io;
    std::string program = dir.script("claude", c.body);
    auto version = run(io, [&] { return claude_version(io.get_executor(), program); });
    std::string expected = c.expected;
    // "{}" marks an error row; it is replaced by the script's path, because the messages name the
    // program as it was given.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, program);
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error().message(), expected);
    } else {
      ASSERT_TRUE(version) << version.error();
      EXPECT_EQ(version.value(), expected);
    }
  }
  asio::io_context io;
  // A program that cannot be started fails with the same message shape, naming the program and
  // --version.
  auto missing = run(io, [&] { return claude_version(io.get_executor(), "no-such-claude-x"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to run no-such-claude-x --version");
}

// Whether process `pid` has ended (a zombie whose parent has not reaped it
// yet counts as ended).
bool ended(pid_t pid) {
  // A stat file that is missing or cannot be read means the process is gone, so it counts as
  // ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter is the character after the ") " that closes the command name; 'Z' means a
  // zombie.
  const auto state = text.find(") ");
  return state != std::string::npos && text[state + 2] == 'Z';
}

TEST(ClaudeVersion, AProgramThatNeverFinishesIsBoundedAndItsGroupKilled) {
  TempDir dir;
  // A helper left behind holds standard output open, as a stuck updater might.
  const std::string pid_file = (dir.path() / "helper.pid").string();
  // The background sleep stays in the script's process group and holds standard output open, and
  // exec turns the script itself into a sleep, so --version neither exits nor closes its output.
  std::string program =
      dir.script("claude", "sleep 60 & echo $! > " + pid_file + "\necho 2.0.0\nexec sleep 60\n");
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto version = run(io, [&] { return claude_version(io.get_executor(), program, 300ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), program + " --version did not finish within 300 ms");
  // Three seconds is far below either sleep, so passing shows that the 300 ms bound, not the
  // program, ended the call.
  EXPECT_LT(took, 3s);

  std::ifstream file(pid_file);
  pid_t helper = 0;
  ASSERT_TRUE(file >> helper);
  // The helper must end after the bound fires; io keeps running between checks for up to
  // kPatience.
  EXPECT_TRUE(run_until(io, [&] { return ended(helper); }))
      << "the helper in the program's group outlived the bound";
}

// Percentage keeps any number, including a negative fraction, while totalTokens and maxTokens keep
// only non-negative integers. Strings and a non-object value leave every field empty; in the
// "mixed" row, 1200.5 tokens is dropped and the integer 42 becomes 42.0.
TEST(ContextUsageFromValue, KeepsOnlyFittingNumbers) {
  struct Case {
    const char* name;
    json value;
    std::optional<double> percentage;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> max;
  };
  const Case cases[] = {
      {"mixed",
       {{"percentage", 42}, {"totalTokens", 1200.5}, {"maxTokens", 200000}},
       42.0,
       std::nullopt,
       200000},
      {"negative count", {{"totalTokens", -1}}, std::nullopt, std::nullopt, std::nullopt},
      {"fractional percentage", {{"percentage", -3.5}}, -3.5, std::nullopt, std::nullopt},
      {"strings",
       {{"percentage", "4"}, {"maxTokens", "5"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"not an object", json::array({1}), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextUsage usage = context_usage_from_value(c.value);
    EXPECT_EQ(usage.percentage, c.percentage);
    EXPECT_EQ(usage.total_tokens, c.total);
    EXPECT_EQ(usage.max_tokens, c.max);
  }
}

}  // namespace
}  // namespace claude
