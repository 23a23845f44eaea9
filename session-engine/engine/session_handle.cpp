/*
 * The handle is implemented here. spawn assembles the Impl from the config before handing that
 * config to the actor. The accessors read Impl fields or the shared cells that the actor also
 * holds. ensure_started asks the actor, and the stop calls act on the actor reference directly.
 * ask_error gives each delivery failure its fixed text.
 */
#include "session-engine/engine/session_handle.hpp"

#include "session-engine/engine/session_handle_impl.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "support/actor.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using Message = harness::HarnessMessage;

// timed_out breaks to the final return, which also catches any value the switch does not list.
support::Error ask_error(support::DeliveryFailure failure) {
  switch (failure) {
    case support::DeliveryFailure::mailbox_full:
      return support::Error("session harness actor mailbox is full");
    case support::DeliveryFailure::stopped:
      return support::Error("session harness actor is not running");
    case support::DeliveryFailure::no_reply:
      return support::Error("session harness actor stopped");
    case support::DeliveryFailure::timed_out:
      break;
  }
  return support::Error("session harness actor request timed out");
}

SessionHandle::SessionHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionHandle::~SessionHandle() = default;

std::shared_ptr<SessionHandle> SessionHandle::spawn(boost::asio::any_io_executor executor,
                                                    harness::HarnessConfig config) {
  // Cells are created only when the caller gave none, so the handle and the actor hold one
  // SharedCells object. process_alive and harness_version read from it.
  if (!config.cells) config.cells = std::make_shared<harness::SharedCells>();
  auto cells = config.cells;
  auto log = config.log;
  // The subscription, id, driver and log are all taken before the next step, which moves config
  // into spawn_harness and leaves it unreadable.
  auto reimporting = config.reimporting.subscribe();
  const auto id = config.session_id;
  const auto driver = config.driver;
  auto actor = harness::spawn_harness(std::move(executor), std::move(config));
  auto impl = std::unique_ptr<Impl>(new Impl{id, driver, std::move(actor), std::move(log),
                                             std::move(reimporting), std::move(cells)});
  // The constructor is private, which std::make_shared cannot reach, so the handle is built with
  // new and adopted by a shared_ptr.
  return std::shared_ptr<SessionHandle>(new SessionHandle(std::move(impl)));
}

const support::Uuid& SessionHandle::id() const { return impl_->id; }
Driver SessionHandle::driver() const { return impl_->driver; }
const std::shared_ptr<session_log::SessionLog>& SessionHandle::log() const { return impl_->log; }
// The flag is read with an atomic load, because the actor updates the same cell.
bool SessionHandle::process_alive() const { return impl_->cells->process_running.load(); }
std::optional<std::string> SessionHandle::harness_version() const {
  return impl_->cells->harness_version.get();
}
support::WatchReceiver<bool> SessionHandle::reimporting() const { return impl_->reimporting; }

void SessionHandle::set_ask_limit(std::optional<std::chrono::steady_clock::duration> limit) {
  // The new limit applies to later asks made through ask or ask_plain. Asks that pass kNoLimit
  // never use it.
  impl_->ask_limit = limit;
}

awaitable<support::Result<void>> SessionHandle::ensure_started() {
  auto make = [](support::Reply<support::Result<void>> reply) {
    return harness::EnsureStarted{std::move(reply)};
  };
  auto asking = impl_->ask<void>(make);
  co_return co_await std::move(asking);
}

void SessionHandle::request_stop() { impl_->actor.stop(); }

awaitable<void> SessionHandle::stop_and_wait() {
  // stop is called first so that wait_stopped has an end to wait for.
  impl_->actor.stop();
  co_await impl_->actor.wait_stopped();
}

}  // namespace session_engine::engine
