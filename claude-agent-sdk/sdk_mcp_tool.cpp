/*
 * Implements a one-shot cancellation flag that wakes the channels waiting on it, plus the JSON
 * forms of a tool result and of a tool list entry.
 */
#include "claude-agent-sdk/sdk_mcp_tool.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace claude {

namespace asio = boost::asio;

void CancelFlag::cancel() {
  // The exchange returns the old value, so only the first cancel goes on to wake waiters.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::weak_ptr<Signal>> waiters;
  {
    std::lock_guard lock(mutex_);
    // The flag is set before this lock is taken, so a subscribe that got the lock first is in the
    // swapped list, and one that comes later sees the flag.
    waiters.swap(waiters_);
  }
  for (const auto& weak : waiters) {
    if (auto signal = weak.lock()) signal->try_send(boost::system::error_code());
  }
}

void CancelFlag::subscribe(const std::shared_ptr<Signal>& signal) {
  {
    std::lock_guard lock(mutex_);
    if (!is_cancelled()) {
      // Drops waiters whose channels are gone, so the list does not grow over repeated waits.
      std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
      waiters_.push_back(signal);
      return;
    }
  }
  signal->try_send(boost::system::error_code());
}

asio::awaitable<void> CancelFlag::cancelled() {
  // One slot keeps a wake-up that was sent before the wait begins.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  subscribe(signal);
  while (!is_cancelled()) co_await signal->async_receive(asio::use_awaitable);
}

nlohmann::json SdkMcpToolResult::to_json() const {
  nlohmann::json result = nlohmann::json::object();
  result["content"] = content;
  result["isError"] = is_error;
  return result;
}

SdkMcpToolResult SdkMcpToolResult::error(std::string text) {
  return {.content = {{{"text", std::move(text)}, {"type", "text"}}}, .is_error = true};
}

nlohmann::json SdkMcpTool::to_json() const {
  return {{"description", description}, {"inputSchema", input_schema}, {"name", name}};
}

}  // namespace claude
