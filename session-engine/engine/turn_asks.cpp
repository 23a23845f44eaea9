/*
 * Each ask wraps its arguments in a harness message through a factory lambda that receives the
 * reply channel, hands that factory to the session handle's impl, and awaits the answer. Sending
 * content uses ask_within with kNoLimit. Interrupting and stopping a terminal use ask. Context
 * usage uses ask_plain, whose handler replies with a bare value rather than a Result.
 */
#include "session-engine/engine/turn_asks.hpp"

#include "session-engine/engine/session_handle_impl.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
// A reply channel carrying a Result<T>, through which the handler answers each ask.
template <class T>
using Reply = support::Reply<support::Result<T>>;

awaitable<support::Result<session_log::LogEvent>> send_content(SessionHandle& handle,
                                                              UserContent content) {
  // The lambda is mutable because it moves the captured content's fields out into the message;
  // queue is a bool and is copied.
  auto make = [content = std::move(content)](Reply<session_log::LogEvent> reply) mutable {
    return harness::SendContent{std::move(content.content), std::move(content.uploads),
                                std::move(content.author), content.queue, std::move(reply)};
  };
  // kNoLimit lets the ask wait for as long as codex holds the answer.
  auto asking = handle.impl().ask_within<session_log::LogEvent>(std::move(make), kNoLimit);
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> interrupt(SessionHandle& handle) {
  auto make = [](Reply<void> reply) { return harness::Interrupt{std::move(reply)}; };
  auto asking = handle.impl().ask<void>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> stop_codex_terminal(SessionHandle& handle, std::string task_id) {
  auto make = [task_id = std::move(task_id)](Reply<void> reply) mutable {
    return harness::StopCodexTerminal{std::move(task_id), std::move(reply)};
  };
  auto asking = handle.impl().ask<void>(std::move(make));
  co_return co_await std::move(asking);
}

awaitable<support::Result<nlohmann::json>> codex_context_usage(SessionHandle& handle) {
  auto make = [](support::Reply<harness::CodexContextUsage> reply) {
    return harness::GetCodexContextUsage{std::move(reply)};
  };
  // Only the delivery of the ask can fail here, because the handler's reply is a plain
  // CodexContextUsage.
  auto asking = handle.impl().ask_plain<harness::CodexContextUsage>(make);
  auto usage = co_await std::move(asking);
  if (!usage) co_return support::failure(std::move(usage).error());
  // Only the figures are handed back; the rest of the usage reply is dropped.
  co_return std::move(usage.value().figures);
}

}  // namespace session_engine::engine
