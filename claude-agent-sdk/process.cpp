/*
 * Launches one claude child from its options. `claude_command` turns the options into a command,
 * which `job::spawn` starts on `executor`. The child's three pipes are then taken out and wrapped
 * into the writer and two line readers of the returned `ClaudeProcess`.
 */
#include "claude-agent-sdk/process.hpp"

#include "job/spawn.hpp"
#include "support/log.hpp"

namespace claude {
namespace {
constinit support::log::Logger kProcessLog("claude::process");
}

support::Result<ClaudeProcess> ClaudeProcess::spawn(const boost::asio::any_io_executor& executor,
                                                    ClaudeOptions options) {
  job::Command command = claude_command(options);
  auto child = job::spawn(executor, command);
  if (!child) {
    // A spawn failure keeps its system cause and gains the program name as context.
    return support::failure(std::move(child).assume_error().context(
        "failed to spawn " + options.program + " \u2014 is it on PATH?"));
  }
  job::Child running = std::move(child).value();
  auto stdin_pipe = running.take_stdin();
  auto stdout_pipe = running.take_stdout();
  auto stderr_pipe = running.take_stderr();
  // A child without an id is logged with pid 0.
  kProcessLog.info("claude process started", {{"pid", running.id().value_or(0)}});
  return ClaudeProcess{
      .child = std::move(running),
      .stdin_writer = StdinWriter(std::move(*stdin_pipe)),
      .stdout_lines = job::LineReader(std::move(*stdout_pipe)),
      .stderr_lines = job::LineReader(std::move(*stderr_pipe)),
  };
}

}  // namespace claude
