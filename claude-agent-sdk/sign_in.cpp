/*
 * Drives claude's auth commands as child processes, each under its own time limit from
 * SignInLimits and killed when its Child is dropped. The status path collects the whole output and
 * parses it as JSON. The login path spawns the child, starts a detached task that drains its
 * standard error into a shared StderrText, and scans the output lines for the URL.
 * claude_login_submit then writes the code, closes input and hands the same line reader to
 * claude_login_finish, which waits for both streams and the exit before choosing a failure
 * message.
 */
#include "claude-agent-sdk/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "job/spawn.hpp"
#include "support/deadline.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace claude::auth {

namespace asio = boost::asio;
using Pipe = asio::posix::stream_descriptor;

// Shared by the draining task and the login: text and finished change only under mutex, and done
// receives one wake-up, sent once finished is true.
struct StderrText {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit StderrText(const asio::any_io_executor& executor)
      : done(std::make_shared<Signal>(executor, 1)) {}

  std::mutex mutex;
  std::string text;  // raw bytes so far
  bool finished = false;
  std::shared_ptr<Signal> done;
};

namespace {

// Reads a login child's standard error to its end, whatever its bytes.
asio::awaitable<void> collect_stderr(Pipe pipe, std::shared_ptr<StderrText> sink) {
  char chunk[job::LineReader::kReadSize];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are appended before the error check, so any that arrive with the final read are kept.
    std::lock_guard lock(sink->mutex);
    sink->text.append(chunk, n);
    // Any error, end of file included, ends the task; finished is set under the lock so the waiter
    // in claude_login_finish reads the complete text.
    if (ec) {
      sink->finished = true;
      sink->done->try_send(boost::system::error_code());
      co_return;
    }
  }
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(support::trim(support::decode_utf8_lossy(bytes)));
}

// How a status command that printed no status ended, as its failure names it:
// "exit code: " and the code. A child that a signal ended has no code and is
// named by its signal.
std::string status_exit_text(const job::ExitStatus& status) {
  // A child that exited with 1 gives "exit code: 1".
  if (auto code = status.code()) return "exit code: " + std::to_string(*code);
  return status.to_string();
}

}  // namespace

// Checks fields in a fixed order and returns the first failure: {"loggedIn":true} alone fails with
// "missing field `authMethod`", and a non-object fails before any field is read.
support::Result<AuthStatus> parse_auth_status(std::string_view text) {
  auto tree = support::json::read(text);
  if (!tree) return support::failure(tree.error().to_error());
  nlohmann::json value = support::json::to_value(tree.value());
  if (!value.is_object()) return support::failure("invalid type: expected struct AuthStatus");
  auto logged_in = value.find("loggedIn");
  if (logged_in == value.end()) return support::failure("missing field `loggedIn`");
  if (!logged_in->is_boolean())
    return support::failure("invalid type: `loggedIn` is not a boolean");
  auto method = value.find("authMethod");
  if (method == value.end()) return support::failure("missing field `authMethod`");
  if (!method->is_string()) return support::failure("invalid type: `authMethod` is not a string");
  return AuthStatus{.logged_in = logged_in->get<bool>(), .auth_method = method->get<std::string>()};
}

asio::awaitable<support::Result<AuthStatus>> claude_auth_status(asio::any_io_executor executor,
                                                                std::string program,
                                                                AnthropicEnv env,
                                                                SignInLimits limits) {
  job::Command command(program);
  // Standard input is null, so the command cannot wait for input.
  command.args({"auth", "status", "--json"})
      .stdin_mode(job::Stdio::null)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped)
      .kill_on_drop(job::KillOnDrop::yes);
  env.apply(command);
  auto spawned = job::spawn(executor, command);
  if (!spawned) {
    co_return std::move(spawned).assume_error().context("failed to run " + program +
                                                        " auth status");
  }
  job::Child child = std::move(spawned).value();
  // The deadline covers the whole output collection; an empty result means it elapsed.
  auto raced = co_await support::within(limits.status, job::collect_output(child));
  if (!raced) {
    // Dropping the child kills it.
    co_return support::failure(
        support::Error(support::kDeadlineElapsed).context("timed out asking claude for its auth status"));
  }
  job::Output ran = std::move(*raced);
  if (!ran.status)
    co_return std::move(ran.status)
        .assume_error()
        .context("failed to run " + program + " auth status");
  if (!ran.out)
    co_return std::move(ran.out).assume_error().context("failed to run " + program +
                                                        " auth status");
  // A parsable status is returned whatever the exit status; only a parse failure brings in the
  // exit and standard error, e.g. code 2 with "oops" gives "claude auth status printed no status
  // (exit code: 2): oops" over the parse error.
  auto status = parse_auth_status(ran.out.value());
  if (status) co_return status;
  // Standard error that could not be read adds an empty text.
  std::string said = ran.err ? trimmed_text(ran.err.value()) : std::string();
  co_return std::move(status).assume_error().context("claude auth status printed no status (" +
                                                     status_exit_text(ran.status.value()) + "): " +
                                                     said);
}

asio::awaitable<support::Result<std::string>> claude_login_url(job::LineReader& stdout_lines) {
  for (;;) {
    auto line = co_await stdout_lines.next_line();
    if (!line) co_return line.error();
    // An empty optional line marks the end of output.
    if (!line.value())
      co_return support::failure("claude auth login exited without printing a URL");
    // A line that is not valid UTF-8 fails the search instead of being skipped.
    if (!support::is_valid_utf8(*line.value()))
      co_return support::failure("stream did not contain valid UTF-8");
    for (std::string_view word : support::split_white_space(*line.value())) {
      // A prefix test: the whole whitespace-separated word is returned, trailing punctuation
      // included; lines without such a word are skipped.
      if (word.rfind("https://", 0) == 0) co_return std::string(word);
    }
  }
}

asio::awaitable<support::Result<ClaudeLogin>> claude_login_start(asio::any_io_executor executor,
                                                                 std::string program,
                                                                 AnthropicEnv env,
                                                                 SignInLimits limits) {
  job::Command command(program);
  command.args({"auth", "login", "--claudeai"})
      .stdin_mode(job::Stdio::piped)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped)
      .kill_on_drop(job::KillOnDrop::yes);
  env.apply(command);
  command.env("BROWSER", "true");  // claude must not open a browser on the daemon's machine
  auto spawned = job::spawn(executor, command);
  if (!spawned) {
    co_return std::move(spawned).assume_error().context("failed to run " + program + " auth login");
  }
  job::Child child = std::move(spawned).value();
  auto stdin_pipe = child.take_stdin();
  auto stdout_pipe = child.take_stdout();
  auto stderr_text = std::make_shared<StderrText>(executor);
  // The task holds its own reference to stderr_text, so both it and the text outlive a dropped
  // ClaudeLogin.
  asio::co_spawn(executor, collect_stderr(std::move(*child.take_stderr()), stderr_text),
                 asio::detached);
  ClaudeLogin login{.child = std::move(child),
                    .stdin_pipe = std::move(*stdin_pipe),
                    .stdout_lines = job::LineReader(std::move(*stdout_pipe)),
                    .stderr_text = stderr_text,
                    .url = {}};
  // The search reads through login.stdout_lines, so output after the URL stays there for
  // claude_login_finish.
  auto raced = co_await support::within(limits.url, claude_login_url(login.stdout_lines));
  // Returning here drops login, which kills the child.
  if (!raced) {
    co_return support::failure(support::Error(support::kDeadlineElapsed)
                                   .context("timed out waiting for claude auth login to print its URL"));
  }
  auto url = std::move(*raced);
  if (!url) co_return url.error();
  login.url = std::move(url).value();
  co_return std::move(login);
}

asio::awaitable<support::Result<void>> claude_login_finish(ClaudeLogin& login) {
  std::string last;
  for (;;) {
    auto line = co_await login.stdout_lines.next_line();
    if (!line) co_return line.error();
    if (!line.value()) break;
    // Only the last output line is kept, for the failure message.
    last = std::move(*line.value());
  }
  std::string said;
  // finished is checked under the lock before each wait; the one-slot channel keeps the wake-up
  // even if it was sent before this wait began.
  for (;;) {
    {
      std::lock_guard lock(login.stderr_text->mutex);
      if (login.stderr_text->finished) {
        said = login.stderr_text->text;
        break;
      }
    }
    co_await login.stderr_text->done->async_receive(asio::use_awaitable);
  }
  // The exit is awaited only after both streams have ended.
  auto status = co_await login.child.wait();
  if (!status) co_return status.error();
  if (status.value().success()) co_return support::success();

  std::string_view tail = last;
  // A last line "Paste code > Invalid code" leaves "Invalid code"; without "> " the whole line is
  // used.
  if (auto prompt = tail.rfind("> "); prompt != std::string_view::npos)
    tail.remove_prefix(prompt + 2);
  std::string message = trimmed_text(tail);
  if (message.empty()) message = trimmed_text(said);
  if (message.empty()) message = "claude auth login failed";
  co_return support::failure(std::move(message));
}

// login is owned here, so the child is killed when this returns early, such as on a write failure
// or a timeout.
asio::awaitable<support::Result<void>> claude_login_submit(ClaudeLogin login, std::string code,
                                                           SignInLimits limits) {
  // "  abc " is sent as "abc\n".
  std::string line(support::trim(code));
  line += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(login.stdin_pipe, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return support::failure(
        support::Error(ec.message()).context("claude auth login is no longer reading"));
  }
  // The code is all claude gets: end its input, so a login that reads on
  // sees the end instead of waiting for more.
  login.stdin_pipe.close(ec);
  auto raced = co_await support::within(limits.finish, claude_login_finish(login));
  if (!raced) {
    co_return support::failure(support::Error(support::kDeadlineElapsed)
                                   .context("timed out waiting for claude to finish signing in"));
  }
  co_return std::move(*raced);
}

}  // namespace claude::auth
