#pragma once
// The limits of retrying codex messages that could not start.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace session_engine::harness {

// Retries of one message before it is given up.
inline constexpr std::uint32_t kCodexRetryBudget = 6;

// Failed attempts in a row to record a message failure before turns are blocked.
inline constexpr std::uint32_t kFailureRecordAttempts = 5;

// The wait of a retry timer armed after `attempts` earlier arms:
// 250 ms doubled per attempt, at most 8 s.
std::chrono::milliseconds codex_retry_delay(std::uint32_t attempts);

// How a retry timer waits (a test may wait its own way).
using RetrySleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

}  // namespace session_engine::harness
