#pragma once
// The one way the rest of the daemon reaches a session's actor.
//
// The engine spawns the actor through `SessionHandle::spawn`, keeps the handle
// in its map of open sessions and hands out shared references to it. Every
// ask turns a failure to deliver its message into one of the fixed texts of
// `ask_error` and passes a handler's own error through unchanged.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session-engine/engine/driver.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"
#include "support/watch.hpp"

namespace support {
enum class DeliveryFailure;
}
namespace session_log {
class SessionLog;
}  // namespace session_log
namespace session_engine::harness {
struct HarnessConfig;
}

namespace session_engine::engine {

// The text a delivery failure becomes:
//   the message could not be sent (no actor takes it) "session harness actor is not running"
//   sent, but the actor stopped before answering      "session harness actor stopped"
//   the mailbox had no room (a send that does not wait) "session harness actor mailbox is full"
//   the ask's limit passed first                      "session harness actor request timed out"
support::Error ask_error(support::DeliveryFailure failure);

class SessionHandle {
 public:
  // Starts the actor of `config` (mailbox of 4,096 messages) and returns its
  // handle. No agent process starts: the actor starts one on first need.
  static std::shared_ptr<SessionHandle> spawn(boost::asio::any_io_executor executor,
                                              harness::HarnessConfig config);

  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  const support::Uuid& id() const;
  Driver driver() const;
  // The session's log; the same object the actor writes.
  const std::shared_ptr<session_log::SessionLog>& log() const;
  // Whether an agent process runs now.
  bool process_alive() const;
  // The version the agent last reported.
  std::optional<std::string> harness_version() const;
  // A new receiver of the session's reimporting flag, a copy of the one the
  // handle keeps: its current value counts as seen only once it is read.
  support::WatchReceiver<bool> reimporting() const;

  // Makes sure the agent process runs (the cron revival's and the idle
  // client's way in); the start's own failure passes through.
  boost::asio::awaitable<support::Result<void>> ensure_started();

  // Stops the actor at once (queued messages are dropped, a running turn is
  // not waited for) and waits until it has ended; its stop hook ends the
  // agent process. Never fails; calling it again returns at once.
  boost::asio::awaitable<void> stop_and_wait();
  // Tells the actor to stop without waiting for its end.
  void request_stop();

  // Asks wait as long as the actor takes: what they wait for is bounded
  // where the wait happens (a control request's deadline, every delivery to
  // the agent), and a rebuild takes as long as it takes. A test may bound the
  // asks that name no limit of their own with this (none: unbounded again);
  // the actor drops the message of an ask that gave up before it was taken.
  void set_ask_limit(std::optional<std::chrono::steady_clock::duration> limit);

  // For the asks of session_asks.hpp, turn_asks.hpp, rollback_asks.hpp and
  // mcp_asks.hpp.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit SessionHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace session_engine::engine
