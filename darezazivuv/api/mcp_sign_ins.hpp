#pragma once
// The codex side of an MCP server's OAuth sign-in. Codex begins it and names,
// in its authorization address, the loopback listener the browser is sent to
// afterwards; the daemon records that address with the attempt's `state`, and
// when the user pastes the address the browser landed on, checks it against
// the record and replays it to codex's listener from this machine.
//
// The record lives in `CodexSignIns` (registries.hpp) for 900 s. Its lock is
// held for the map work of one request only, never while codex or the
// network is waited for: of two correct callbacks racing for one sign-in,
// the first to take the lock removes the entry and is replayed, the other
// finds none. Only a listener on loopback is ever replayed to: an address
// whose redirect URI names another host is refused at the start, so the
// daemon never fetches from a host an MCP server's metadata chose.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "darezazivuv/api/registries.hpp"
#include "darezazivuv/api/responses.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace darezazivuv::api {

// How long a recorded sign-in waits for its callback.
inline constexpr std::chrono::seconds kCodexSignInLifetime{900};
// The bound of the replay to codex's listener.
inline constexpr std::chrono::seconds kCodexListenerTimeout{60};

// Checks codex's authorization address `auth_url` and records the sign-in
// of (`session`, `server`) as started now by `clock`, replacing an earlier one of that pair and
// dropping every expired entry. Fails, with nothing recorded, with "codex's
// authorization URL" or "codex's redirect URI" (the parser's text as the
// cause), "codex's authorization URL has no redirect_uri" (or "state"), or
// "codex's redirect URI is not a loopback address: {uri}".
support::Result<void> record_codex_sign_in(CodexSignIns& sign_ins, const support::Clock& clock,
                                           const support::Uuid& session, const std::string& server,
                                           std::string_view auth_url);

// Checks the pasted `callback_url` against the sign-in recorded for
// (`session`, `server`), its age read from `clock`; when it passes, removes the entry and answers the
// address to replay: codex's listener with the pasted query. Otherwise 404
// (none counting) or 400, the entry left in place.
std::variant<std::string, ErrorAnswer> take_codex_sign_in(CodexSignIns& sign_ins,
                                                          const support::Clock& clock,
                                                          const support::Uuid& session,
                                                          const std::string& server,
                                                          std::string_view callback_url);

// GETs `address` from codex's listener (no proxy, no redirect followed,
// 60 s): none for a 2xx answer, 400 with the listener's status and text for
// another, 502 when it cannot be reached.
boost::asio::awaitable<std::optional<ErrorAnswer>> replay_to_codex(std::string address);

}  // namespace darezazivuv::api
