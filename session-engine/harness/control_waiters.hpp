#pragma once
// The control requests that wait for claude's answer, by request id.
//
// Each waiter is answered exactly once: by claude's answer, by its deadline,
// by a failed write, by a later request under the same id, or by the end of
// the process. Whichever comes first takes the waiter out; the others find
// nothing. A deadline report names the waiter it was armed for by a serial
// that no other waiter ever gets, so a report that was already on its way
// when its waiter left cannot end a newer waiter that took the same id.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "session-engine/harness/messages.hpp"
#include "support/actor.hpp"

namespace session_engine::harness {

struct ControlWaiter {
  ControlPurpose purpose;
  std::uint64_t generation = 0;  // the process the request went to
  std::uint64_t serial = 0;      // this waiter alone
  std::chrono::steady_clock::time_point deadline;
  support::Reply<support::Result<nlohmann::json>> reply;
  support::TaskHandle deadline_task;

  // Answers the asker (a gone asker is ignored) and stops the deadline task.
  void finish(support::Result<nlohmann::json> answer);
};

class ControlWaiters {
 public:
  // A serial for the next waiter.
  std::uint64_t next_serial() { return ++last_serial_; }

  // Registers `waiter` under `request_id`; a waiter already there is taken
  // out and given back.
  std::optional<ControlWaiter> insert(const std::string& request_id, ControlWaiter waiter);

  // Takes out the waiter of `request_id`, if any.
  std::optional<ControlWaiter> take(const std::string& request_id);

  // Takes out the waiter of `request_id` only when it is waiter `serial` of
  // process `generation`.
  std::optional<ControlWaiter> take_if(const std::string& request_id, std::uint64_t generation,
                                       std::uint64_t serial);

  // Takes out every waiter.
  std::vector<ControlWaiter> take_all();

  std::size_t size() const { return waiters_.size(); }
  bool contains(const std::string& request_id) const { return waiters_.count(request_id) != 0; }

  // The purposes of the waiting requests, for telling whether the session is
  // busy (see `counts_as_busy`).
  std::vector<ControlPurposeKind> purposes() const;

  // The serial of the waiter of `request_id`, if one waits.
  std::optional<std::uint64_t> serial_of(const std::string& request_id) const;

 private:
  std::unordered_map<std::string, ControlWaiter> waiters_;
  std::uint64_t last_serial_ = 0;
};

// Sleeps until `deadline`, then tells the actor (if it still exists)
// `ControlTimedOut` for the waiter.
boost::asio::awaitable<void> control_deadline_task(support::WeakActorRef<HarnessMessage> actor,
                                                   ControlTimedOut report,
                                                   std::chrono::steady_clock::time_point deadline);

// The names of `servers` in byte order joined with ","; none for no servers.
std::optional<std::string> join_with_commas(const session_log::McpServers& servers);

}  // namespace session_engine::harness
