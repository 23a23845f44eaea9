/*
 * Runs claude's browser sign-in for a session. The status, start and finish handlers each look up
 * the session first, and the status and start handlers then ask claude about its sign-in. A start
 * launches the login child and stores it as the daemon's single pending entry in the ClaudeLogins
 * registry, guarded by its mutex, and arms a timer that drops the entry after the registry's
 * lifetime. A finish takes the entry out under the lock, checks the code's state against it,
 * submits the code and restarts the agent. An entry that is replaced, cancelled or expired is
 * always destroyed after the lock is let go, since destroying it kills the child.
 */
#include "darezazivuv/api/claude_login.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/sign_in.hpp"
#include "darezazivuv/api/query_decode.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/provider/registry.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace darezazivuv::api {

// A started login waiting for its code. Dropping it cancels its timer and
// kills the login child, closing its pipes.
struct PendingClaudeLogin {
  claude::auth::ClaudeLogin login;
  std::string state;  // the URL's `state`, which the code must end with
  // Read by the finish handler, which refuses an entry this old or older than the lifetime even
  // when its timer has not fired yet.
  support::Clock::MonotonicTime stored_at;
  std::uint64_t serial = 0;  // tells this entry from a later one
  // Its wait handler holds only a weak reference and the serial, so it never keeps the registry
  // alive.
  std::unique_ptr<boost::asio::steady_timer> expiry;
};

ClaudeLogins::ClaudeLogins() = default;
ClaudeLogins::~ClaudeLogins() = default;

namespace {

constinit support::log::Logger kClaudeLoginLog("darezazivuv::api::claude_login");

constexpr const char* kNothingWaiting = "no sign-in is waiting; start again";

// Starts at 1 and is only ever incremented, so every stored entry gets a distinct, nonzero serial.
std::atomic<std::uint64_t> g_next_login_serial{1};

// What the status and the start share: the session, its claude environment
// and what claude says of its sign-in there.
struct ClaudeSignInState {
  HandlePtr handle;
  claude::AnthropicEnv env;
  bool logged_in = false;
  std::string auth_method;
};

// Each failure, whether finding the session, resolving its environment or asking claude's auth
// status, comes back as the ErrorAnswer variant. Only a success carries the handle.
boost::asio::awaitable<std::variant<ClaudeSignInState, ErrorAnswer>> sign_in_state(Call& call) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return std::move(*refused);
  HandlePtr handle = std::get<HandlePtr>(std::move(found));
  // Only codex is turned away; every other driver goes on to the status check.
  if (handle->driver() == session_engine::engine::Driver::codex)
    co_return ErrorAnswer{400, "only claude sessions sign in to Claude"};
  auto resolving = call.state.engine->session_provider(*call.id);
  auto env = co_await std::move(resolving);
  if (!env) co_return report_answer(env.error());
  auto asking = claude::auth::claude_auth_status(co_await boost::asio::this_coro::executor,
                                                 call.state.engine->claude_program().string(),
                                                 env.value());
  auto status = co_await std::move(asking);
  if (!status) co_return report_answer(status.error());
  co_return ClaudeSignInState{std::move(handle), std::move(env).value(), status.value().logged_in,
                              std::move(status).value().auth_method};
}

bool builtin_provider(const Call& call) { return call.state.engine->providers().builtin(); }

// The form-decoded value of the first `state` parameter of `url`'s query.
std::optional<std::string> url_state(std::string_view url) {
  // Example: for "…/authorize?state=xyz#top" the query becomes "state=xyz" once the fragment is
  // cut, which yields "xyz". A URL without '?' yields nothing.
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  for (auto& pair : query_pairs(query)) {
    if (pair.name == "state") return std::move(pair.value);
  }
  return std::nullopt;
}

// Takes the entry out of `logins` when it is still `serial`'s: its code did
// not come in time. The entry is dropped after the lock is let go.
void expire(const std::weak_ptr<ClaudeLogins>& registry, std::uint64_t serial) {
  auto logins = registry.lock();
  if (!logins) return;
  std::unique_ptr<PendingClaudeLogin> expired;
  {
    std::lock_guard lock(logins->mutex);
    // The serial check matters because a handler already queued when its entry was replaced still
    // runs without an error. It must not drop the newer entry.
    if (logins->pending && logins->pending->serial == serial) expired = std::move(logins->pending);
  }
}

// Whole seconds elapsed from `from` to `to`.
std::chrono::seconds age(support::Clock::MonotonicTime from, support::Clock::MonotonicTime to) {
  // Truncates toward zero: 599.8 s elapsed counts as 599 s.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

}  // namespace

bool can_sign_in_to_claude(bool builtin_provider, std::string_view auth_method) {
  // A non-builtin provider always yields false. With a builtin provider, only "claude.ai" or
  // "none" yield true.
  return builtin_provider && (auth_method == kClaudeWebAccountMethod || auth_method == "none");
}

boost::asio::awaitable<http::Response> claude_login_status(Call& call) {
  auto asking = sign_in_state(call);
  auto state = co_await std::move(asking);
  if (auto* refused = std::get_if<ErrorAnswer>(&state)) co_return reject(call, std::move(*refused));
  const auto& found = std::get<ClaudeSignInState>(state);
  nlohmann::json answer{
      {"auth_method", found.auth_method},
      {"can_sign_in", can_sign_in_to_claude(builtin_provider(call), found.auth_method)},
      {"logged_in", found.logged_in}};
  co_return json_response(200, support::json::to_text(answer));
}

boost::asio::awaitable<http::Response> start_claude_login(Call& call) {
  // Kept as a shared_ptr so that a weak reference to it can be handed to the timer's handler.
  std::shared_ptr<ClaudeLogins> logins = call.state.claude_logins;
  auto asking = sign_in_state(call);
  auto state = co_await std::move(asking);
  if (auto* refused = std::get_if<ErrorAnswer>(&state)) co_return reject(call, std::move(*refused));
  auto& found = std::get<ClaudeSignInState>(state);
  if (!can_sign_in_to_claude(builtin_provider(call), found.auth_method)) {
    co_return reject(call, {409, "this session does not run on claude's own login (it "
                                 "authenticates by " +
                                     found.auth_method + ")"});
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto starting = claude::auth::claude_login_start(
      executor, call.state.engine->claude_program().string(), std::move(found.env));
  auto started = co_await std::move(starting);
  if (!started) co_return reject(call, report_answer(started.error()));
  // From here a failure drops the login, which kills its child.
  claude::auth::ClaudeLogin login = std::move(started).value();
  auto login_state = url_state(login.url);
  // Returning here destroys the login, which kills its child before anything is stored.
  if (!login_state) co_return reject(call, {500, "claude's sign-in URL has no state"});
  // Copied now because the login is moved into the entry below, and the URL must still be sent
  // back.
  const std::string url = login.url;

  auto entry = std::make_unique<PendingClaudeLogin>(PendingClaudeLogin{
      .login = std::move(login),
      .state = std::move(*login_state),
      .stored_at = call.state.clock->now_monotonic(),
      .serial = g_next_login_serial.fetch_add(1),
      .expiry = std::make_unique<boost::asio::steady_timer>(executor, logins->lifetime)});
  // The timer ends a sign-in whose code never comes; dropping the entry
  // first cancels it.
  entry->expiry->async_wait([registry = std::weak_ptr<ClaudeLogins>(logins),
                             serial = entry->serial](boost::system::error_code error) {
    // A cancelled wait, which happens when the entry or its timer is destroyed, arrives with an
    // error and does nothing.
    if (!error) expire(registry, serial);
  });
  std::unique_ptr<PendingClaudeLogin> replaced;
  {
    std::lock_guard lock(logins->mutex);
    // Whatever waited before, possibly nothing, is swapped out and ends up in replaced.
    replaced = std::exchange(logins->pending, std::move(entry));
  }
  replaced.reset();  // its child is killed, outside the lock
  co_return json_response(200, support::json::to_text(nlohmann::json{{"auth_url", url}}));
}

boost::asio::awaitable<http::Response> cancel_claude_login(Call& call) {
  std::unique_ptr<PendingClaudeLogin> cancelled;
  {
    std::lock_guard lock(call.state.claude_logins->mutex);
    // The pending entry may already be empty; the answer is 204 either way.
    cancelled = std::move(call.state.claude_logins->pending);
  }
  cancelled.reset();
  co_return empty_response(204);
}

boost::asio::awaitable<http::Response> finish_claude_login(Call& call, FinishClaudeLogin body) {
  ClaudeLogins& logins = *call.state.claude_logins;
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return reject(call, std::move(*refused));
  HandlePtr handle = std::get<HandlePtr>(std::move(found));

  const std::string code(support::trim(body.code));
  std::unique_ptr<PendingClaudeLogin> taken;
  {
    std::unique_lock lock(logins.mutex);
    if (!logins.pending) co_return reject(call, {409, kNothingWaiting});
    // Example: with a 600 s lifetime, an entry stored 600 s ago is taken out and dropped outside
    // the lock, and the request gets 409, as if nothing were waiting.
    if (age(logins.pending->stored_at, call.state.clock->now_monotonic()) >=
        std::chrono::duration_cast<std::chrono::seconds>(logins.lifetime)) {
      taken = std::move(logins.pending);
      lock.unlock();
      taken.reset();
      co_return reject(call, {409, kNothingWaiting});
    }
    // The code must contain '#', and everything after its first '#' must equal the stored state.
    // For example, "abcd#xyz" matches state "xyz". A mismatch answers 400 and leaves the entry
    // waiting, so the user can paste it again.
    const auto hash = code.find('#');
    if (hash == std::string::npos ||
        std::string_view(code).substr(hash + 1) != logins.pending->state) {
      co_return reject(call, {400, "that is not the code from this sign-in; copy the whole code "
                                   "the page shows"});
    }
    taken = std::move(logins.pending);
  }
  // The sign-in is this request's now; any failure ends it.
  taken->expiry.reset();
  auto submitting = claude::auth::claude_login_submit(std::move(taken->login), code);
  auto submitted = co_await std::move(submitting);
  // The login was moved into the submit call, so dropping the entry here has nothing left to sign
  // in with. On failure the user must start again.
  taken.reset();
  if (!submitted) co_return reject(call, {409, submitted.error().full()});

  const std::string session = call.id->to_string();
  kClaudeLoginLog.info("signed in to Claude", {{"session", session}});
  // A failed restart is only logged; the sign-in succeeded, so the answer is still 204.
  auto restarting = session_engine::engine::restart(*handle, /*force=*/false);
  auto restarted = co_await std::move(restarting);
  if (!restarted) {
    kClaudeLoginLog.warn("could not restart claude after signing in",
                         {{"err", restarted.error()}, {"session", session}});
  }
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
