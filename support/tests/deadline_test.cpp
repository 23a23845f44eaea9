/*
 * Tests within(limit, operation), which races an awaitable against a timer. It gives the
 * operation's value when the operation finishes first. When time runs out it gives nullopt and
 * cancels the operation.
 */
#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "run_bounded.hpp"

namespace support {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_bounded;
using testing::spawn_checked;

// Finishes after `delay` unless cancelled first; says which happened.
asio::awaitable<int> settle_after(std::chrono::milliseconds delay, bool& cancelled) {
  // redirect_error turns a cancel into an error code instead of an exception, so even a cancelled
  // operation runs to co_return and reports whether it was cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  cancelled = ec == asio::error::operation_aborted;
  co_return 7;
}

TEST(Within, GivesTheValueWhenTheOperationWins) {
  asio::io_context io;
  // The outer optional shows that the coroutine reached the assignment; the inner one is what
  // within returned.
  std::optional<std::optional<int>> got;
  bool cancelled = false;
  spawn_checked(io, [&]() -> asio::awaitable<void> {
    got = co_await within(10s, settle_after(1ms, cancelled));
  }());
  run_bounded(io, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_FALSE(cancelled);
}

TEST(Within, GivesNothingAndCancelsTheOperationWhenTimeRunsOut) {
  asio::io_context io;
  std::optional<std::optional<int>> got;
  bool cancelled = false;
  spawn_checked(io, [&]() -> asio::awaitable<void> {
    got = co_await within(1ms, settle_after(10s, cancelled));
  }());
  run_bounded(io, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  // Only a cancelled wait sets this, so it proves within stopped the operation that lost rather
  // than leaving it to run.
  EXPECT_TRUE(cancelled) << "the losing operation ran to its end";
}

}  // namespace
}  // namespace support
