// Tool calls in flight: the table, cancelling calls, and racing a call's
// work against its flag.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace claude {

namespace asio = boost::asio;

namespace {

constinit support::log::Logger kSdkMcpCallsLog("claude::sdk_mcp");

// What the tool's work and the race share: the outcome once there is one,
// and the signal that wakes the race for it (null once the race has ended).
struct CallState {
  std::mutex mutex;
  std::optional<ToolCallOutcome> outcome;
  std::shared_ptr<CancelFlag::Signal> wake;
};

// Drops the race's signal from the shared state when the race ends, however
// it ends, so the handler never touches it afterwards.
struct RaceEnded {
  std::shared_ptr<CallState> state;
  ~RaceEnded() {
    std::lock_guard lock(state->mutex);
    state->wake.reset();
  }
};

// Runs the handler on the blocking pool. The outcome is recorded on the pool
// thread the moment the handler returns, so a cancellation that comes later
// finds the call finished. Detached: a cancelled race does not wait for it.
asio::awaitable<void> run_handler(std::shared_ptr<CallState> state, SdkMcpToolHandler handler,
                                  nlohmann::json arguments, ToolCallContext context) {
  auto work = [state, handler = std::move(handler), arguments = std::move(arguments),
               context = std::move(context)]() {
    ToolCallOutcome outcome;
    try {
      outcome = ToolCallOutcome::finished(handler(arguments, context));
    } catch (const std::exception& error) {
      outcome = ToolCallOutcome::failed(error.what());
    } catch (...) {
      outcome = ToolCallOutcome::failed("the tool failed");
    }
    // A handler that returns once it sees the flag has been cancelled, not
    // finished: had the work been a task of the race, it would have been
    // dropped there. Only a call done before the flag was set keeps its result.
    if (context.is_cancelled()) outcome = ToolCallOutcome::cancelled();
    std::lock_guard lock(state->mutex);
    state->outcome = std::move(outcome);
    // No race waits any more once it has gone: a cancelled call's handler
    // may finish after the io_context that owned the signal is destroyed.
    if (state->wake) state->wake->try_send(boost::system::error_code());
  };
  co_await support::blocking(std::move(work));
}

}  // namespace

void InflightCalls::insert(const std::string& request_id, std::shared_ptr<CancelFlag> flag) {
  std::lock_guard lock(mutex_);
  calls_.insert_or_assign(request_id, std::move(flag));
}

void InflightCalls::remove(const std::string& request_id) {
  std::shared_ptr<CancelFlag> released;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(request_id); it != calls_.end()) {
    released = std::move(it->second);
    calls_.erase(it);
  }
}

std::shared_ptr<CancelFlag> InflightCalls::take(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(request_id);
  if (it == calls_.end()) return nullptr;
  auto flag = std::move(it->second);
  calls_.erase(it);
  return flag;
}

std::vector<std::shared_ptr<CancelFlag>> InflightCalls::take_all() {
  std::vector<std::shared_ptr<CancelFlag>> flags;
  std::lock_guard lock(mutex_);
  for (auto& [id, flag] : calls_) flags.push_back(std::move(flag));
  calls_.clear();
  return flags;
}

bool SdkMcpServer::cancel(const std::string& request_id) const {
  auto flag = inflight_->take(request_id);
  if (!flag) return false;
  SUPPORT_LOG(kSdkMcpCallsLog, support::log::Level::debug, "cancelling sdk mcp tool call",
              {{"request_id", request_id}});
  flag->cancel();
  return true;
}

std::size_t SdkMcpServer::cancel_all() const {
  auto flags = inflight_->take_all();
  if (!flags.empty()) {
    SUPPORT_LOG(kSdkMcpCallsLog, support::log::Level::debug, "cancelling all sdk mcp tool calls",
                {{"count", flags.size()}});
  }
  for (const auto& flag : flags) flag->cancel();
  return flags.size();
}

asio::awaitable<ToolCallOutcome> SdkMcpServer::run_tool_call(SdkMcpToolHandler handler,
                                                             nlohmann::json arguments,
                                                             std::shared_ptr<CancelFlag> flag) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<CallState>();
  auto wake = std::make_shared<CancelFlag::Signal>(executor, 1);
  state->wake = wake;
  RaceEnded race_ended{state};
  flag->subscribe(wake);  // armed before the flag is first looked at
  asio::co_spawn(executor,
                 run_handler(state, std::move(handler), std::move(arguments),
                             ToolCallContext{CancelFlag::view(flag)}),
                 asio::detached);
  for (;;) {
    {
      // The tool's work is looked at first: a finished call keeps its result
      // even when the flag was set at the same time.
      std::lock_guard lock(state->mutex);
      if (state->outcome) co_return std::move(*state->outcome);
    }
    if (flag->is_cancelled()) co_return ToolCallOutcome::cancelled();
    boost::system::error_code ignored;
    co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace claude
