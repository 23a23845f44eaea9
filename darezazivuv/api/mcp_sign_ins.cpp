/*
 * Validates codex's OAuth authorization address, keeps a short-lived record of the expected
 * loopback redirect and its state, checks a pasted callback against it, and replays the callback
 * to codex's listener. record_codex_sign_in and take_codex_sign_in share CodexSignIns under its
 * mutex and age entries with counts on the monotonic clock. A callback can be taken only after a
 * record for the same (session, server) pair, and replay_to_codex is given the address that take
 * returns.
 */
#include "darezazivuv/api/mcp_sign_ins.hpp"

#include <mutex>

#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace darezazivuv::api {

namespace {

using Clock = support::Clock;

// Whether the entry started at `started_at` still counts at `now`: its age in
// whole seconds is below the lifetime.
bool counts(Clock::MonotonicTime started_at, Clock::MonotonicTime now) {
  // Truncating to whole seconds: an age of 899.9 s becomes 899 s and still counts, while 900.0 s
  // does not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_at) < kCodexSignInLifetime;
}

}  // namespace

support::Result<void> record_codex_sign_in(CodexSignIns& sign_ins, const support::Clock& clock,
                                           const support::Uuid& session, const std::string& server,
                                           std::string_view auth_url) {
  // All parsing and checks run before the lock is taken, so a refused address leaves the map
  // untouched.
  auto parsed = support::parse_absolute_url(auth_url);
  if (!parsed) return support::failure(std::move(parsed).error().context("codex's authorization URL"));
  const auto redirect_text = parsed.value().query_value("redirect_uri");
  if (!redirect_text) return support::failure("codex's authorization URL has no redirect_uri");
  auto redirect = support::parse_absolute_url(*redirect_text);
  if (!redirect) return support::failure(std::move(redirect).error().context("codex's redirect URI"));
  if ((redirect.value().scheme != "http" && redirect.value().scheme != "https") ||
      !support::is_loopback_host(redirect.value().host)) {
    return support::failure("codex's redirect URI is not a loopback address: " + *redirect_text);
  }
  auto state = parsed.value().query_value("state");
  if (!state) return support::failure("codex's authorization URL has no state");

  const auto now = clock.now_monotonic();
  std::lock_guard lock(sign_ins.mutex);
  // Expired entries are pruned only here; a lookup in take_codex_sign_in that finds one leaves it
  // in place.
  std::erase_if(sign_ins.pending,
                [now](const auto& entry) { return !counts(entry.second.started_at, now); });
  sign_ins.pending.insert_or_assign({session, server},
                                    PendingMcpSignIn{std::move(redirect).value(), *state, now});
  return support::success();
}

std::variant<std::string, ErrorAnswer> take_codex_sign_in(CodexSignIns& sign_ins,
                                                          const support::Clock& clock,
                                                          const support::Uuid& session,
                                                          const std::string& server,
                                                          std::string_view callback_url) {
  const auto now = clock.now_monotonic();
  std::lock_guard lock(sign_ins.mutex);
  auto found = sign_ins.pending.find({session, server});
  // An entry past its lifetime answers the same way as a missing one.
  if (found == sign_ins.pending.end() || !counts(found->second.started_at, now)) {
    return ErrorAnswer{404, "no sign-in is waiting for this server; start it again"};
  }
  const PendingMcpSignIn& pending = found->second;
  auto pasted = support::parse_absolute_url(support::trim(callback_url));
  if (!pasted) return ErrorAnswer{400, "that is not a URL; paste the whole address"};
  const support::Url& expected = pending.redirect_uri;
  // Only scheme, host, port and path must equal the recorded redirect; the query is checked only
  // for `state`, and the rest of it is passed through.
  if (pasted.value().scheme != expected.scheme || pasted.value().host != expected.host ||
      pasted.value().port != expected.port || pasted.value().path != expected.path) {
    return ErrorAnswer{400, "expected an address starting " + expected.text()};
  }
  if (pasted.value().query_value("state") != pending.state) {
    return ErrorAnswer{400, "that address is from a different sign-in; use the latest one"};
  }
  // `pending` and `expected` refer into this entry, which is why every check that uses them comes
  // before the erase.
  sign_ins.pending.erase(found);
  // Codex's listener with what the browser brought: no user information and
  // no fragment, which a browser never sends.
  support::Url target = std::move(pasted).value();
  target.userinfo.reset();
  target.fragment.reset();
  return target.text();
}

boost::asio::awaitable<std::optional<ErrorAnswer>> replay_to_codex(std::string address) {
  support::HttpRequest request;
  request.url = std::move(address);
  request.connect_timeout = kCodexListenerTimeout;
  request.total_timeout = kCodexListenerTimeout;
  auto sending = support::http_send(std::move(request));
  auto answer = co_await std::move(sending);
  // A failure to connect or a timeout is a 502; any answer outside 2xx is the listener's refusal
  // and becomes a 400 with its status text and trimmed body, decoded leniently so invalid UTF-8
  // does not fail the reply.
  if (!answer) co_return ErrorAnswer{502, "codex's sign-in listener: " + answer.error().full()};
  if (answer.value().success()) co_return std::nullopt;
  const std::string body = support::decode_utf8_lossy(answer.value().body);
  co_return ErrorAnswer{400, "codex refused the sign-in (" + support::http_status_text(answer.value().status) +
                                 "): " + std::string(support::trim(body))};
}

}  // namespace darezazivuv::api
