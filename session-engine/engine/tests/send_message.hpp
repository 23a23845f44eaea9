#pragma once
// Sending a user's message into a session through its handle, as the message
// endpoint does.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "session-engine/engine/session_handle.hpp"
#include "session-engine/engine/session_handle_impl.hpp"
#include "session-engine/harness/turn_messages.hpp"
#include "session-log/event.hpp"

namespace engine_test {

// Builds the message of one send. (A named type rather than a lambda: the
// ask's frame holds it, and test files are compiled in unity batches.)
struct MakeSendContent {
  nlohmann::json content;
  session_engine::harness::SendContent operator()(
      support::Reply<support::Result<session_log::LogEvent>> reply) {
    return session_engine::harness::SendContent{std::move(content), {}, std::nullopt, false,
                                                std::move(reply)};
  }
};

// Sends `content` into the session; its `user_message` event as appended.
inline boost::asio::awaitable<support::Result<session_log::LogEvent>> send_message(
    session_engine::engine::SessionHandle& handle, nlohmann::json content) {
  auto asking = handle.impl().ask<session_log::LogEvent>(MakeSendContent{std::move(content)});
  co_return co_await std::move(asking);
}

}  // namespace engine_test
