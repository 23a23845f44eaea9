#pragma once
// The inside of a session handle, shared by the files that ask its actor.

#include <chrono>
#include <memory>
#include <optional>

#include "session-engine/engine/session_handle.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "support/actor.hpp"
#include "support/watch.hpp"

namespace session_engine::engine {

// How long an ask waits; none: as long as the actor takes.
using AskLimit = std::optional<std::chrono::steady_clock::duration>;

// The limit of an ask whose answer waits for work the actor bounds itself
// (a control request's deadline) or that takes as long as it takes (a
// message codex holds for its turn, a rebuild): none, even under a test's
// `set_ask_limit`.
inline constexpr AskLimit kNoLimit = std::nullopt;

struct SessionHandle::Impl {
  support::Uuid id;
  Driver driver;
  support::ActorRef<harness::HarnessMessage> actor;
  std::shared_ptr<session_log::SessionLog> log;
  support::WatchReceiver<bool> reimporting;
  std::shared_ptr<harness::SharedCells> cells;
  AskLimit ask_limit;  // none unless a test sets one

  // Asks the message `make(Reply)` builds within `limit` and maps a delivery
  // failure to its text; the handler's own answer passes through.
  template <class T, class Make>
  boost::asio::awaitable<support::Result<T>> ask_within(Make make, AskLimit limit) {
    auto asked = actor.ask<support::Result<T>>(std::move(make), limit);
    auto answer = co_await std::move(asked);
    if (!answer) co_return support::failure(ask_error(answer.error()));
    co_return std::move(answer).value();
  }

  // The same for a message whose handler cannot fail: its plain answer.
  template <class T, class Make>
  boost::asio::awaitable<support::Result<T>> ask_plain_within(Make make, AskLimit limit) {
    auto asked = actor.ask<T>(std::move(make), limit);
    auto answer = co_await std::move(asked);
    if (!answer) co_return support::failure(ask_error(answer.error()));
    co_return std::move(answer).value();
  }

  template <class T, class Make>
  boost::asio::awaitable<support::Result<T>> ask_plain(Make make) {
    auto asking = ask_plain_within<T>(std::move(make), ask_limit);
    co_return co_await std::move(asking);
  }

  template <class T, class Make>
  boost::asio::awaitable<support::Result<T>> ask(Make make) {
    auto asking = ask_within<T>(std::move(make), ask_limit);
    co_return co_await std::move(asking);
  }
};

}  // namespace session_engine::engine
