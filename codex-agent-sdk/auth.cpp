/*
 * Sign-in helpers for codex. Each entry point starts its own app-server, sends `initialize` with a
 * client name and the daemon version, and then sends one more request, with each request bounded
 * by `limit` through `support::within`. The account status comes from `account/read`. A device
 * login returns the running server together with its verification URL, user code and login id. The
 * caller then passes that server's `incoming` to `codex_wait_for_login`, which waits for the
 * matching `account/login/completed` notification.
 */
#include "codex-agent-sdk/auth.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "support/deadline.hpp"
#include "support/json/lookup.hpp"
#include "support/version.hpp"

namespace codex::auth {

namespace asio = boost::asio;
using nlohmann::json;
using support::Result;

namespace {

// The client codex sees; the daemon's version comes with it.
constexpr const char* kClientName = "fernhollow";

using support::json::member;

// Gives the member's string, or nullptr when the key is missing or its value is not a string.
const std::string* text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Skips anything that is not an `account/login/completed` notification, and completions whose
// `loginId` is not `login_id`. A closed channel means the child is gone.
asio::awaitable<Result<void>> wait_for_login(IncomingMessages& incoming,
                                             const std::string& login_id) {
  for (;;) {
    auto message = co_await incoming.next();
    if (!message) co_return support::failure("codex exited before the sign-in finished");
    auto* notification = std::get_if<ServerNotification>(&*message);
    if (!notification || notification->method != "account/login/completed") continue;
    const std::string* id = text_member(notification->params, "loginId");
    if (!id || *id != login_id) continue;
    const json* success = member(notification->params, "success");
    // Only a boolean `true` counts as success; a missing or non-boolean `success` falls through to
    // the error branch.
    if (success && success->is_boolean() && success->get<bool>()) co_return support::success();
    const std::string* error = text_member(notification->params, "error");
    co_return support::failure(error ? *error : std::string("codex could not sign in"));
  }
}

}  // namespace

// `account_type` keeps its default unless `account.type` is a string. `requires_openai_auth` is
// true unless `requiresOpenaiAuth` is a boolean: a missing key gives true, the string "false"
// gives true, and `false` gives false.
CodexAccountStatus account_status_from(const json& answer) {
  CodexAccountStatus status;
  if (const json* account = member(answer, "account")) {
    if (const std::string* type = text_member(*account, "type")) status.account_type = *type;
  }
  const json* requires_auth = member(answer, "requiresOpenaiAuth");
  status.requires_openai_auth =
      !(requires_auth && requires_auth->is_boolean()) || requires_auth->get<bool>();
  return status;
}

asio::awaitable<Result<json>> with_codex_timeout(AppServer& server, std::string method, json params,
                                                 std::chrono::steady_clock::duration limit) {
  // `method` is passed as a copy because it is still needed for the timeout message. An empty
  // outcome means only that the limit passed; a request error is returned as is inside `*answer`.
  auto answer = co_await support::within(limit, server.client.request(method, std::move(params)));
  if (!answer) co_return support::failure("timed out waiting for codex to answer " + method);
  co_return std::move(*answer);
}

asio::awaitable<Result<Initialized>> codex_initialize(std::filesystem::path program,
                                                      std::chrono::steady_clock::duration limit) {
  auto options = rpc::spawn_options_default();
  options.program = std::move(program);
  auto spawned = AppServer::spawn(co_await asio::this_coro::executor, std::move(options));
  if (!spawned) co_return support::failure(std::move(spawned).error());
  AppServer server = std::move(spawned).value();
  // The pid is read while `server` is still a local, before it is moved into the result.
  const auto pid = server.pid();

  json client_info = json::object();
  client_info["name"] = kClientName;
  client_info["version"] = support::kDaemonVersion;
  json params = json::object();
  params["clientInfo"] = std::move(client_info);
  auto answer = co_await with_codex_timeout(server, "initialize", std::move(params), limit);
  // On failure `server` goes out of scope here, which kills the child.
  if (!answer) co_return support::failure(std::move(answer).error());
  co_return Initialized{std::move(server), pid};
}

asio::awaitable<Result<CodexAccountStatus>> codex_account_status(
    std::filesystem::path program, std::chrono::steady_clock::duration limit) {
  auto started = co_await codex_initialize(std::move(program), limit);
  if (!started) co_return support::failure(std::move(started).error());
  // The server stays in scope for `account/read`. It is dropped at return, which ends the child
  // when the default `kill_on_drop` is kept.
  AppServer server = std::move(started).value().server;
  auto answer = co_await with_codex_timeout(server, "account/read", json::object(), limit);
  if (!answer) co_return support::failure(std::move(answer).error());
  co_return account_status_from(answer.value());
}

asio::awaitable<Result<DeviceLogin>> start_device_login(std::filesystem::path program,
                                                        std::chrono::steady_clock::duration limit) {
  auto started = co_await codex_initialize(std::move(program), limit);
  if (!started) co_return support::failure(std::move(started).error());
  AppServer server = std::move(started).value().server;

  json params = json::object();
  params["type"] = "chatgptDeviceCode";
  auto answer =
      co_await with_codex_timeout(server, "account/login/start", std::move(params), limit);
  if (!answer) co_return support::failure(std::move(answer).error());

  // All three keys must be strings. The first key that is missing or not a string is named in the
  // error, and the server is then dropped.
  std::string texts[3];
  const char* keys[3] = {"verificationUrl", "userCode", "loginId"};
  for (int i = 0; i < 3; ++i) {
    const std::string* text = text_member(answer.value(), keys[i]);
    if (!text) {
      co_return support::failure(std::string("codex's device-code sign-in has no ") + keys[i]);
    }
    texts[i] = *text;
  }
  // The server moves into the result so that the child, and its `incoming` stream, live on while
  // the caller waits for completion.
  co_return DeviceLogin{std::move(server), std::move(texts[0]), std::move(texts[1]),
                        std::move(texts[2])};
}

asio::awaitable<Result<void>> codex_wait_for_login(IncomingMessages& incoming, std::string login_id,
                                                   std::chrono::steady_clock::duration limit) {
  // `limit` bounds the whole wait, across every skipped message, not each message on its own.
  auto outcome = co_await support::within(limit, wait_for_login(incoming, login_id));
  if (!outcome) co_return support::failure("timed out waiting for the codex sign-in");
  co_return std::move(*outcome);
}

}  // namespace codex::auth
