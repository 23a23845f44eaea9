#pragma once
// A running `codex app-server` child and the JSON-RPC conversation with it.
//
// `AppServer::spawn` starts the child in a process group that ends with it
// (job/), makes the shared client that writes to its standard input, and
// starts the read loop and the standard-error pump on the given executor.
// The owner may move `client` and `incoming` out, or copy `client`: a session
// keeps the child, gives `incoming` to one reader task and copies of `client`
// to the tasks that issue requests.
//
// Dropping the `AppServer` drops the child, which kills it (and everything it
// started) when `kill_on_drop` is set, and closes the receiving end of the
// incoming channel. The two reading tasks run on until their streams end.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex-agent-sdk/client.hpp"
#include "codex-agent-sdk/incoming.hpp"
#include "job/child.hpp"
#include "support/error.hpp"

namespace codex {

struct AppServerOptions {
  std::filesystem::path program = "codex";
  std::vector<std::string> args;  // after "app-server"
  // Set on top of the inherited environment, in order (a later pair wins).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;  // none: the daemon's own
  bool kill_on_drop = true;
};

class AppServer {
 public:
  // Starts `<program> app-server <args…>`. A start that fails gives "failed
  // to spawn <program> — is it on PATH?" with the cause beneath, and leaves
  // no child.
  static support::Result<AppServer> spawn(const boost::asio::any_io_executor& executor,
                                          AppServerOptions options);

  // The child's process id; absent once the child has been reaped.
  std::optional<pid_t> pid() const { return child.id(); }

  // The client operations, for callers that hold a client only.
  static boost::asio::awaitable<support::Result<nlohmann::json>> request(
      const AppServerClient& client, std::string method, nlohmann::json params);
  static boost::asio::awaitable<support::Result<void>> respond(const AppServerClient& client,
                                                               nlohmann::json id,
                                                               nlohmann::json result);
  static boost::asio::awaitable<support::Result<void>> respond_error(const AppServerClient& client,
                                                                     nlohmann::json id,
                                                                     std::int64_t code,
                                                                     std::string message);

  job::Child child;  // its three standard streams have been taken out
  AppServerClient client;
  IncomingMessages incoming;
};

namespace rpc {
// The options `AppServer::spawn` uses when given nothing else.
inline AppServerOptions spawn_options_default() { return {}; }

// The same as `AppServer::spawn`.
inline support::Result<AppServer> spawn_app_server(const boost::asio::any_io_executor& executor,
                                                   AppServerOptions options) {
  return AppServer::spawn(executor, std::move(options));
}
}  // namespace rpc

}  // namespace codex
