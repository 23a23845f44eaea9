#pragma once
// Bounding a wait: race an operation against a timer.
//
// The loser is cancelled and waited for, so nothing of it runs on after the
// race; an operation raced this way must leave nothing behind when it loses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace support {

// The cause a wait that ran out of time carries beneath its own message.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

// What `op` gave, or nullopt when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace support
