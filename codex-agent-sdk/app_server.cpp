/*
 * Starts the `codex app-server` child and wires its streams, and forwards the three static client
 * calls to `AppServerClient`. `spawn` builds the command, spawns it, and takes the three pipes.
 * Standard input goes to the client. Standard output feeds `rpc::read_loop`, which shares the
 * client and fills the incoming queue. Standard error goes to `rpc::stderr_loop`. Both loops are
 * detached coroutines, each on its own new strand of the given executor, so they outlive this
 * call.
 */
#include "codex-agent-sdk/app_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "codex-agent-sdk/read_loop.hpp"
#include "job/command.hpp"
#include "job/sigpipe.hpp"
#include "job/spawn.hpp"
#include "support/log.hpp"

namespace codex {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
constinit support::log::Logger kAppServerLog("codex_agent_sdk::rpc");
}

support::Result<AppServer> AppServer::spawn(const asio::any_io_executor& executor,
                                            AppServerOptions options) {
  // A write to a child that has died must fail with EPIPE, not end the daemon.
  job::ignore_sigpipe();

  job::Command command(options.program.string());
  // The fixed subcommand comes first and the caller's arguments follow it. Environment pairs are
  // applied in order, so a later duplicate name overrides an earlier one.
  command.arg("app-server").args(options.args);
  if (options.cwd) command.current_dir(*options.cwd);
  for (auto& [name, value] : options.env) command.env(name, value);
  command.stdin_mode(job::Stdio::piped)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped)
      .kill_on_drop(options.kill_on_drop ? job::KillOnDrop::yes : job::KillOnDrop::no)
      // The agent and what it started end with the daemon, even one that
      // dies without a chance to stop them.
      .on_parent_death(job::OnParentDeath::kill);

  auto spawned = job::spawn(executor, command);
  // On a failed spawn, no child exists and the spawn error becomes the cause under the PATH hint.
  if (!spawned) {
    return support::failure(std::move(spawned).error().context(
        "failed to spawn " + options.program.string() + " \u2014 is it on PATH?"));
  }
  job::Child child = std::move(spawned).value();
  auto stdin_pipe = child.take_stdin();
  auto stdout_pipe = child.take_stdout();
  auto stderr_pipe = child.take_stderr();
  // The log shows pid 0 when the child has no id.
  kAppServerLog.info("codex app-server started", {{"pid", child.id().value_or(0)}});

  AppServerClient client(std::move(*stdin_pipe));
  // The read loop and the returned `IncomingMessages` share ownership of this queue, so it lives
  // as long as the longer-lived of the two; its capacity is `kIncomingCapacity`.
  auto queue = std::make_shared<IncomingQueue>(kIncomingCapacity);
  asio::co_spawn(asio::make_strand(executor),
                 rpc::read_loop(std::move(*stdout_pipe), client, queue), asio::detached);
  asio::co_spawn(asio::make_strand(executor), rpc::stderr_loop(std::move(*stderr_pipe)),
                 asio::detached);
  return AppServer{std::move(child), std::move(client), IncomingMessages(std::move(queue))};
}

// Each forwarder returns the client's awaitable unchanged, with arguments moved in, so callers
// that hold only a client can still issue calls.
asio::awaitable<support::Result<json>> AppServer::request(const AppServerClient& client,
                                                          std::string method, json params) {
  return client.request(std::move(method), std::move(params));
}

asio::awaitable<support::Result<void>> AppServer::respond(const AppServerClient& client, json id,
                                                          json result) {
  return client.respond(std::move(id), std::move(result));
}

asio::awaitable<support::Result<void>> AppServer::respond_error(const AppServerClient& client,
                                                                json id, std::int64_t code,
                                                                std::string message) {
  return client.respond_error(std::move(id), code, std::move(message));
}

}  // namespace codex
