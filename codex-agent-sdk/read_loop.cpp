/*
 * Turns codex's standard output into replies, server requests and notifications. `classify_line`
 * parses and sorts one line. `read_loop` hands each reply straight to its waiting slot through the
 * client's pending table. It pushes the other messages into the bounded queue, so reading pauses
 * while the consumer lags. `stderr_loop` only drains and logs standard error.
 */
#include "codex-agent-sdk/read_loop.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "job/line_reader.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace codex::rpc {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constinit support::log::Logger kReadLoopLog("codex_agent_sdk::rpc");

std::string method_of(const json& message) {
  // `at` cannot throw here: it is called only after `contains("method")` was checked.
  const auto& method = message.at("method");
  return method.is_string() ? method.get<std::string>() : std::string();
}

json params_of(const json& message) {
  auto it = message.find("params");
  return it == message.end() ? json() : *it;
}

// The request id a reply carries: an integer within the signed 64-bit range.
std::optional<std::int64_t> reply_id(const json& id) {
  // An unsigned id above the signed 64-bit maximum, such as 9223372036854775808, can never be one
  // of ours. A fractional number like 1.5 fails both checks below.
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// The reply's outcome; an `error` member, whatever its value, wins.
Reply reply_outcome(json& message) {
  if (auto error = message.find("error"); error != message.end()) {
    // An `error` that is not an object, or that has no string `message`, gives "codex error:
    // unknown".
    std::string text = "unknown";
    if (error->is_object()) {
      auto text_member = error->find("message");
      if (text_member != error->end() && text_member->is_string()) {
        text = text_member->get<std::string>();
      }
    }
    return support::failure("codex error: " + text);
  }
  auto result = message.find("result");
  // A reply with neither `error` nor `result` succeeds with a null result.
  return result == message.end() ? json() : std::move(*result);
}

}  // namespace

Line classify_line(std::string_view raw) {
  // The same white space as around a claude line: all of Unicode's, so a
  // reply padded with U+0085 or U+00A0 is read rather than dropped.
  const auto line = support::trim(raw);
  if (line.empty()) return {};
  auto node = support::json::read(line);
  if (!node) {
    kReadLoopLog.debug("skipping non-JSON codex stdout line",
               {{"err", node.error().display()}, {"line", line}});
    return {};
  }
  json message = support::json::to_value(node.value());
  const bool has_method = message.is_object() && message.contains("method");
  const bool has_id = message.is_object() && message.contains("id");
  // Checked first, because a request carries both `method` and `id`, and either single check would
  // misread it.
  if (has_method && has_id) {
    return ServerRequest{message.at("id"), method_of(message), params_of(message)};
  }
  if (has_method) return ServerNotification{method_of(message), params_of(message)};
  if (has_id) {
    auto id = reply_id(message.at("id"));
    // A reply whose id cannot be a request id is dropped without a log entry.
    if (!id) return {};
    return ReplyLine{*id, reply_outcome(message)};
  }
  kReadLoopLog.debug("codex stdout line is neither request nor response", {{"line", line}});
  return {};
}

asio::awaitable<bool> forward_incoming(IncomingQueue& queue, CodexIncoming message) {
  co_return co_await queue.send(std::move(message));
}

asio::awaitable<void> read_loop(asio::posix::stream_descriptor stdout_pipe, AppServerClient client,
                                std::shared_ptr<IncomingQueue> queue) {
  job::LineReader reader(std::move(stdout_pipe));
  for (;;) {
    auto next = co_await reader.next_line();
    // A read failure takes the same way out as end of stream, so waiting requests are still failed
    // below.
    if (!next) {
      kReadLoopLog.warn("failed to read codex stdout", {{"err", next.error()}});
      break;
    }
    if (!next.value()) break;
    const std::string& text = *next.value();
    // A stray byte that is not UTF-8 spoils one line, not the conversation.
    if (!support::is_valid_utf8(text)) {
      kReadLoopLog.warn("skipping codex stdout line that is not UTF-8",
                {{"line", support::decode_utf8_lossy(text)}});
      continue;
    }

    auto line = classify_line(text);
    if (auto* reply = std::get_if<ReplyLine>(&line)) {
      // Removing the slot means a duplicate reply for the same id finds nothing, and the request's
      // own later cleanup removes nothing.
      auto slot = client.pending().remove(reply->id);
      if (!slot) {
        kReadLoopLog.debug("response for unknown request id", {{"id", reply->id}});
        continue;
      }
      slot->set(std::move(reply->outcome));
      continue;
    }
    bool delivered = true;
    if (auto* request = std::get_if<ServerRequest>(&line)) {
      delivered = co_await forward_incoming(*queue, std::move(*request));
    } else if (auto* notification = std::get_if<ServerNotification>(&line)) {
      delivered = co_await forward_incoming(*queue, std::move(*notification));
    }
    // The consumer dropped its `IncomingMessages`, so nothing can be delivered any more, and
    // reading stops.
    if (!delivered) break;
  }

  // The table is closed before the channel. Any request arriving afterwards is refused by `insert`
  // at once rather than left waiting for a reply.
  client.pending().close_all();
  kReadLoopLog.debug("codex read loop ended");
  queue->close_sending();
}

asio::awaitable<void> stderr_loop(asio::posix::stream_descriptor stderr_pipe) {
  job::LineReader reader(std::move(stderr_pipe));
  for (;;) {
    auto next = co_await reader.next_line();
    // A read error ends the loop the same way end of stream does, with nothing logged.
    if (!next || !next.value()) break;
    SUPPORT_LOG(kReadLoopLog, support::log::Level::debug, "codex stderr",
                {{"line", support::decode_utf8_lossy(*next.value())}});
  }
}

}  // namespace codex::rpc
