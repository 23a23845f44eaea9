/*
 * Each rollback-related ask is built here as its harness message and sent through the handle's
 * Impl, and the actor's answer is returned as it is. rollback_points and plan_rollback go through
 * ask, so a test's set_ask_limit bounds them. rollback_to and reimport pass kNoLimit and wait as
 * long as the actor takes, whatever set_ask_limit says. start_watcher's handler answers a plain
 * monostate, so it goes through ask_plain and the monostate becomes an empty success.
 */
#include "session-engine/engine/rollback_asks.hpp"

#include "session-engine/engine/session_handle_impl.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
template <class T>
using Reply = support::Reply<support::Result<T>>;

awaitable<support::Result<std::vector<std::int64_t>>> rollback_points(SessionHandle& handle) {
  auto make = [](Reply<std::vector<std::int64_t>> reply) {
    return harness::RollbackPoints{std::move(reply)};
  };
  auto asking = handle.impl().ask<std::vector<std::int64_t>>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<harness::RollbackPlan>> plan_rollback(
    SessionHandle& handle, std::int64_t message_seq, std::optional<std::int64_t> last_seen_seq) {
  // Both seqs are captured by value, so the lambda carries everything the message needs wherever
  // ask invokes it.
  auto make = [message_seq, last_seen_seq](Reply<harness::RollbackPlan> reply) {
    return harness::PlanRollback{message_seq, last_seen_seq, std::move(reply)};
  };
  auto asking = handle.impl().ask<harness::RollbackPlan>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<session_log::LogEvent>> rollback_to(
    SessionHandle& handle, std::optional<std::int64_t> message_seq, std::int64_t to_seq) {
  auto make = [message_seq, to_seq](Reply<session_log::LogEvent> reply) {
    return harness::RollbackTo{message_seq, to_seq, std::move(reply)};
  };
  auto asking = handle.impl().ask_within<session_log::LogEvent>(make, kNoLimit);
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> start_watcher(SessionHandle& handle,
                                               std::filesystem::path jsonl_path,
                                               std::chrono::milliseconds interval) {
  // The path is moved into the lambda, and the lambda is mutable so it can move the path on again
  // into StartWatcher.
  auto make = [jsonl_path = std::move(jsonl_path),
               interval](support::Reply<std::monostate> reply) mutable {
    return harness::StartWatcher{std::move(jsonl_path), interval, std::move(reply)};
  };
  auto asking = handle.impl().ask_plain<std::monostate>(std::move(make));
  auto started = co_await std::move(asking);
  // A delivery failure, already turned into text by ask_error, is forwarded. The monostate carries
  // nothing, so success yields an empty Result<void>.
  if (!started) co_return support::failure(std::move(started).error());
  co_return support::success();
}

awaitable<support::Result<session_log::import::GenerationPage>> reimport(
    SessionHandle& handle, std::optional<std::int64_t> as_of) {
  auto make = [as_of](Reply<session_log::import::GenerationPage> reply) {
    return harness::Reimport{as_of, std::move(reply)};
  };
  auto asking = handle.impl().ask_within<session_log::import::GenerationPage>(make, kNoLimit);
  co_return co_await std::move(asking);
}

}  // namespace session_engine::engine
