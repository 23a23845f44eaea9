/*
 * Keeps the control requests that await claude's answer, keyed by request id, together with the
 * timer task that reports each one's deadline. Every removal path (take, take_if, take_all, or
 * insert displacing an old entry) hands the waiter back, and the caller answers it with finish;
 * the table never replies by itself. Serials come from a counter that starts at one. take_if
 * checks both generation and serial, so a stale deadline report cannot remove a newer waiter under
 * the same id.
 */
#include "session-engine/harness/control_waiters.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace session_engine::harness {

// Aborting first stops the timer from reporting a waiter that has already been answered.
void ControlWaiter::finish(support::Result<nlohmann::json> answer) {
  deadline_task.abort();
  reply.send(std::move(answer));
}

std::optional<ControlWaiter> ControlWaiters::insert(const std::string& request_id,
                                                    ControlWaiter waiter) {
  // Take before emplace: emplace keeps an existing entry and discards the new one, so the old
  // waiter must leave first.
  auto displaced = take(request_id);
  waiters_.emplace(request_id, std::move(waiter));
  return displaced;
}

std::optional<ControlWaiter> ControlWaiters::take(const std::string& request_id) {
  auto found = waiters_.find(request_id);
  if (found == waiters_.end()) return std::nullopt;
  std::optional<ControlWaiter> out(std::move(found->second));
  waiters_.erase(found);
  return out;
}

std::optional<ControlWaiter> ControlWaiters::take_if(const std::string& request_id,
                                                     std::uint64_t generation,
                                                     std::uint64_t serial) {
  auto found = waiters_.find(request_id);
  if (found == waiters_.end()) return std::nullopt;
  // On a mismatch the entry stays where it is, untouched.
  if (found->second.generation != generation || found->second.serial != serial) return std::nullopt;
  return take(request_id);
}

std::vector<ControlWaiter> ControlWaiters::take_all() {
  std::vector<ControlWaiter> out;
  out.reserve(waiters_.size());
  // Iteration follows the unordered_map, so waiters are failed in no particular order.
  for (auto& [id, waiter] : waiters_) out.push_back(std::move(waiter));
  waiters_.clear();
  return out;
}

std::vector<ControlPurposeKind> ControlWaiters::purposes() const {
  std::vector<ControlPurposeKind> out;
  out.reserve(waiters_.size());
  for (const auto& [id, waiter] : waiters_) out.push_back(kind_of(waiter.purpose));
  return out;
}

std::optional<std::uint64_t> ControlWaiters::serial_of(const std::string& request_id) const {
  auto found = waiters_.find(request_id);
  if (found == waiters_.end()) return std::nullopt;
  return found->second.serial;
}

boost::asio::awaitable<void> control_deadline_task(support::WeakActorRef<HarnessMessage> actor,
                                                   ControlTimedOut report,
                                                   std::chrono::steady_clock::time_point deadline) {
  // A deadline already in the past completes the wait at once, so the report goes out immediately.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The tell's result is ignored: if the actor is gone, there is nothing left to time out.
  auto told = actor.tell(HarnessMessage(std::move(report)));
  (void)co_await std::move(told);
}

std::optional<std::string> join_with_commas(const session_log::McpServers& servers) {
  std::string out;
  bool first = true;
  for (const auto& [name, server] : servers) {  // std::map: byte order of the names
    if (!first) out += ',';
    first = false;
    out += name;
  }
  // No servers yields nullopt rather than an empty string, which is what persist_settings_change
  // compares.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace session_engine::harness
