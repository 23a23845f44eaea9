#pragma once
// Waiting, inside a test coroutine, for something another party does.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "support/tests/run_bounded.hpp"

namespace session_engine::testing {

using support::testing::kWaitLimit;

// Polls `ready` every few milliseconds without holding up the thread, for at
// most `limit`; whether it held.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> ready,
                                               std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Asks `ask` again every few milliseconds without holding up the thread until
// `enough` holds of its answer, for at most `limit`; the last answer.
template <class T>
boost::asio::awaitable<T> eventually_answer(std::function<boost::asio::awaitable<T>()> ask,
                                            std::function<bool(const T&)> enough,
                                            std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto asking = ask();
    T answer = co_await std::move(asking);
    if (enough(answer) || std::chrono::steady_clock::now() > deadline) co_return answer;
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace session_engine::testing
