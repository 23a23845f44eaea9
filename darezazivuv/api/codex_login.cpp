#include "darezazivuv/api/codex_login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "codex-agent-sdk/auth.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/provider/registry.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// The attempt that waits for the user. It owns the attempt's codex child:
// dropping the entry (a later start, a cancel, the registry's end) kills
// it, and the attempt's task, whose wait then ends, finds another attempt
// registered and leaves everything alone.
struct PendingCodexLogin {
  std::string verification_url;
  std::string user_code;
  std::optional<std::string> account;  // as codex reported it when the attempt began
  bool requires_openai_auth = true;
  support::Uuid attempt;
  job::Child child;
};

CodexLogins::CodexLogins() = default;
CodexLogins::~CodexLogins() = default;

namespace {

constinit support::log::Logger kCodexLoginLog("darezazivuv::api::codex_login");

// Whether a ChatGPT sign-in is what this session needs.
bool sign_in_rule(bool own_login, const codex::auth::CodexAccountStatus& account) {
  return own_login && account.requires_openai_auth &&
         (!account.account_type || *account.account_type == "chatgpt");
}

// The session, and whether it runs on codex's own login rather than on a
// configured codex provider (a provider no longer configured counts as
// none); false on a daemon that requires a provider.
struct CodexSession {
  HandlePtr handle;
  bool own_login = false;
};

boost::asio::awaitable<std::variant<CodexSession, ErrorAnswer>> codex_session(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return std::move(*refused);
  HandlePtr handle = std::get<HandlePtr>(std::move(found));
  if (handle->driver() != session_engine::engine::Driver::codex)
    co_return ErrorAnswer{400, "only codex sessions sign in to Codex"};
  auto reading = call.state.engine->session_provider_name(*call.id);
  auto provider = co_await std::move(reading);
  if (!provider) co_return report_answer(provider.error());
  const auto& registry = call.state.engine->providers();
  bool own = registry.builtin() &&
             (!provider.value() ||
              !session_engine::engine::provider_serves_driver(
                  registry, *provider.value(), session_engine::engine::Driver::codex));
  co_return CodexSession{std::move(handle), own};
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Waits for codex to report the attempt's outcome, then settles the
// registry if the attempt is still the registered one. The registry is held
// weakly: it owns the codex child this task waits on.
boost::asio::awaitable<void> watch_codex_sign_in(codex::AppServerClient client,
                                                 codex::IncomingMessages incoming,
                                                 std::string login_id,
                                                 std::weak_ptr<CodexLogins> registry,
                                                 HandlePtr handle, support::Uuid attempt,
                                                 std::chrono::steady_clock::duration limit) {
  auto waiting = codex::auth::codex_wait_for_login(incoming, login_id, limit);
  auto outcome = co_await std::move(waiting);
  // A registry that is gone took the attempt's codex with it.
  std::shared_ptr<CodexLogins> logins = registry.lock();
  if (!logins) co_return;
  std::unique_ptr<PendingCodexLogin> ended;
  {
    std::lock_guard lock(logins->mutex);
    if (logins->pending && logins->pending->attempt == attempt) {
      ended = std::move(logins->pending);
      logins->last_error = outcome ? std::nullopt : std::optional(outcome.error().full());
    }
  }
  const bool registered = ended != nullptr;
  // The attempt's codex ends whatever the outcome (a replaced attempt's has
  // ended already).
  ended.reset();
  if (!registered || !outcome) co_return;

  const std::string session = handle->id().to_string();
  kCodexLoginLog.info("signed in to Codex", {{"session", session}});
  auto restarting = session_engine::engine::restart(*handle, /*force=*/false);
  auto restarted = co_await std::move(restarting);
  if (!restarted) {
    kCodexLoginLog.warn("could not restart codex after signing in",
                        {{"err", restarted.error()}, {"session", session}});
  }
}

}  // namespace

boost::asio::awaitable<http::Response> codex_login_status(Call& call) {
  auto finding = codex_session(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return reject(call, std::move(*refused));
  const bool own_login = std::get<CodexSession>(found).own_login;

  CodexLogins& logins = *call.state.codex_logins;
  codex::auth::CodexAccountStatus account;
  nlohmann::json sign_in = nullptr;
  bool waiting = false;
  {
    std::lock_guard lock(logins.mutex);
    if (logins.pending) {
      waiting = true;
      account.account_type = logins.pending->account;
      account.requires_openai_auth = logins.pending->requires_openai_auth;
      sign_in = {{"user_code", logins.pending->user_code},
                 {"verification_url", logins.pending->verification_url}};
    }
  }
  if (!waiting) {
    auto reading = codex::auth::codex_account_status(call.state.engine->codex_program());
    auto read = co_await std::move(reading);
    if (!read) co_return reject(call, report_answer(read.error()));
    account = std::move(read).value();
  }
  std::optional<std::string> last_error;
  {
    std::lock_guard lock(logins.mutex);
    last_error = logins.last_error;
  }
  nlohmann::json answer{{"account", optional_text(account.account_type)},
                        {"can_sign_in", sign_in_rule(own_login, account)},
                        {"error", optional_text(last_error)},
                        {"logged_in", account.account_type.has_value()},
                        {"sign_in", std::move(sign_in)}};
  co_return json_response(200, support::json::to_text(answer));
}

boost::asio::awaitable<http::Response> start_codex_login(Call& call) {
  auto finding = codex_session(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return reject(call, std::move(*refused));
  auto& session = std::get<CodexSession>(found);
  const auto program = call.state.engine->codex_program();

  auto reading = codex::auth::codex_account_status(program);
  auto account = co_await std::move(reading);
  if (!account) co_return reject(call, report_answer(account.error()));
  if (!sign_in_rule(session.own_login, account.value()))
    co_return reject(call, {409, "this session does not run on codex's own ChatGPT login"});

  auto starting = codex::auth::start_device_login(program);
  auto started = co_await std::move(starting);
  // A failed start has ended its codex; the registry stays as it was.
  if (!started) co_return reject(call, report_answer(started.error()));
  codex::auth::DeviceLogin login = std::move(started).value();

  std::shared_ptr<CodexLogins> logins = call.state.codex_logins;
  const support::Uuid attempt = support::new_uuid_v7();
  auto entry = std::make_unique<PendingCodexLogin>(PendingCodexLogin{
      .verification_url = login.verification_url,
      .user_code = login.user_code,
      .account = account.value().account_type,
      .requires_openai_auth = account.value().requires_openai_auth,
      .attempt = attempt,
      .child = std::move(login.server.child)});
  nlohmann::json answer{{"user_code", login.user_code},
                        {"verification_url", login.verification_url}};
  auto executor = co_await boost::asio::this_coro::executor;
  std::unique_ptr<PendingCodexLogin> replaced;
  {
    std::lock_guard lock(logins->mutex);
    logins->last_error.reset();
    replaced = std::exchange(logins->pending, std::move(entry));
  }
  // Started once its entry is in place: a task that ends finds its own
  // entry there, or the one of a later start or a cancel that replaced it.
  boost::asio::co_spawn(
      executor,
      watch_codex_sign_in(std::move(login.server.client), std::move(login.server.incoming),
                          std::move(login.login_id), logins, std::move(session.handle), attempt,
                          logins->login_limit),
      boost::asio::detached);
  replaced.reset();  // an older attempt's codex ends, outside the lock
  co_return json_response(200, support::json::to_text(answer));
}

boost::asio::awaitable<http::Response> cancel_codex_login(Call& call) {
  std::unique_ptr<PendingCodexLogin> cancelled;
  {
    std::lock_guard lock(call.state.codex_logins->mutex);
    call.state.codex_logins->last_error.reset();
    cancelled = std::move(call.state.codex_logins->pending);
  }
  cancelled.reset();
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
