/*
 * Runs an agent command as a child process with stdin on the null device and both outputs piped,
 * collects its output and exit status under a deadline, and turns each way of failing into an
 * error that starts with the command's label. The label is built once before spawning, so every
 * return path can use it.
 */
#include "darezazivuv/mcp_config/cli.hpp"

#include <boost/asio/this_coro.hpp>

#include "job/child.hpp"
#include "job/command.hpp"
#include "job/line_reader.hpp"
#include "job/spawn.hpp"
#include "support/deadline.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace darezazivuv::mcp_config {

std::string AgentCommand::label() const {
  std::string out = program;
  // Stops at two arguments or at the end of `args`, whichever comes first: program "claude" with
  // args {"mcp","add-json","x"} gives "claude mcp add-json", and with no args the label is the
  // program alone.
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) out += " " + args[i];
  return out;
}

boost::asio::awaitable<support::Result<std::string>> run_cli(
    AgentCommand command, std::chrono::steady_clock::duration deadline) {
  const std::string label = command.label();
  job::Command child_command(command.program);
  child_command.args(command.args)
      .stdin_mode(job::Stdio::null)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped)
      .kill_on_drop(job::KillOnDrop::yes);
  if (command.dir) child_command.current_dir(*command.dir);
  auto spawned = job::spawn(co_await boost::asio::this_coro::executor, child_command);
  if (!spawned) co_return std::move(spawned).assume_error().context(label + " failed to run");
  // Dropping `child` on any way out, the caller's cancellation included,
  // kills its group; its exit watcher reaps it.
  job::Child child = std::move(spawned).value();
  // `within` wraps the collection, so an expired deadline gives an empty result instead of the
  // output.
  auto collecting = support::within(deadline, job::collect_output(child));
  auto output = co_await std::move(collecting);
  if (!output) {
    (void)co_await child.kill();
    co_return support::failure(label + " timed out");
  }
  auto& [out, err, status] = *output;
  // Errors are checked in a fixed order: waiting for the exit first, then reading stdout. A
  // failure to read stderr only matters for a non-zero exit, which is the only case that uses
  // stderr.
  if (!status) co_return std::move(status).assume_error().context(label + " failed to run");
  if (!out) co_return std::move(out).assume_error().context(label + " failed to run");
  if (!status.value().success()) {
    if (!err) co_return std::move(err).assume_error().context(label + " failed to run");
    // When stderr is empty, stdout is used instead, so a program that prints its complaint to
    // stdout still produces a message.
    const std::string& complaint = err.value().empty() ? out.value() : err.value();
    co_return support::failure(
        label + ": " + std::string(support::trim(support::decode_utf8_lossy(complaint))));
  }
  co_return support::decode_utf8_lossy(out.value());
}

}  // namespace darezazivuv::mcp_config
