#pragma once
// Signing the Codex CLI in with the device-code flow, and asking whether it
// is signed in.
//
// Each operation starts a short-lived `codex app-server` child of its own,
// separate from every session's, says "initialize", then asks "account/read"
// for the status, or "account/login/start" to begin a device-code login whose
// end arrives later as the notification "account/login/completed". The child
// of a login must stay alive until that wait ends, so `DeviceLogin` owns it;
// dropping the `DeviceLogin` ends it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "codex-agent-sdk/app_server.hpp"
#include "support/error.hpp"

namespace codex::auth {

// How long codex may take to answer one request of the sign-in.
inline constexpr std::chrono::seconds kRequestTimeout{20};
// How long the user has to finish a device-code login.
inline constexpr std::chrono::seconds kLoginTimeout{960};

struct CodexAccountStatus {
  std::optional<std::string> account_type;  // `account.type` when it is text
  bool requires_openai_auth = true;         // false only when codex says so with a boolean
};

struct DeviceLogin {
  AppServer server;  // the completion arrives on its output
  std::string verification_url;
  std::string user_code;
  std::string login_id;
};

struct Initialized {
  AppServer server;
  std::optional<pid_t> pid;
};

// Starts `program` with the default options and sends "initialize"; the
// answer is not looked at. On failure the child is ended.
boost::asio::awaitable<support::Result<Initialized>> codex_initialize(
    std::filesystem::path program, std::chrono::steady_clock::duration limit = kRequestTimeout);

// `method` with `params` on `server`, bounded by `limit`: "timed out waiting
// for codex to answer <method>" when the time passes first; the request then
// leaves no entry behind.
boost::asio::awaitable<support::Result<nlohmann::json>> with_codex_timeout(
    AppServer& server, std::string method, nlohmann::json params,
    std::chrono::steady_clock::duration limit = kRequestTimeout);

// Whether codex is signed in, and how.
boost::asio::awaitable<support::Result<CodexAccountStatus>> codex_account_status(
    std::filesystem::path program, std::chrono::steady_clock::duration limit = kRequestTimeout);

// Begins a device-code login: the page and the code to show the user.
boost::asio::awaitable<support::Result<DeviceLogin>> start_device_login(
    std::filesystem::path program, std::chrono::steady_clock::duration limit = kRequestTimeout);

// Waits for the completion of the login `login_id`, ignoring everything else
// (other logins' completions, other notifications, codex's own requests,
// which go unanswered). Fails at once when codex exits first.
boost::asio::awaitable<support::Result<void>> codex_wait_for_login(
    IncomingMessages& incoming, std::string login_id,
    std::chrono::steady_clock::duration limit = kLoginTimeout);

// The status read from an "account/read" answer.
CodexAccountStatus account_status_from(const nlohmann::json& answer);

}  // namespace codex::auth
