/*
 * Reads a claude child's output as a stream of values or typed events, and runs the two long-lived
 * pump tasks. `next_text_line` filters raw lines. `next_value` and `next_event` parse them, and
 * `pump_claude_events` forwards each event to a weakly held sink, tagged with the process
 * generation. Bad lines are logged and skipped so the stream only ends at end of pipe or on a read
 * error.
 */
#include "claude-agent-sdk/pumps.hpp"

#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace claude {
namespace {

constinit support::log::Logger kPumpsLog("claude::pumps");

// The next line of standard output that is UTF-8 and not blank, trimmed.
boost::asio::awaitable<support::Result<std::optional<std::string>>> next_text_line(
    job::LineReader& lines) {
  for (;;) {
    auto line = co_await lines.next_line();
    // A read failure ends the stream as an error, with the context added here.
    if (!line) co_return std::move(line).context("failed to read claude stdout");
    // An empty optional from the reader means end of pipe, passed up as end of stream.
    if (!line.value()) co_return std::optional<std::string>();
    const std::string& raw = *line.value();
    if (!support::is_valid_utf8(raw)) {
      // Skipped rather than fatal: the child may still be running, and its
      // output must go on being read.
      SUPPORT_LOG(kPumpsLog, support::log::Level::debug, "skipping non-UTF-8 stdout line",
                  {{"line", support::decode_utf8_lossy(raw)}});
      continue;
    }
    // Only the trimmed text is checked for emptiness, so a line holding nothing but whitespace is
    // skipped like an empty one.
    std::string_view trimmed = support::trim(raw);
    if (trimmed.empty()) continue;
    co_return std::optional<std::string>(std::string(trimmed));
  }
}

}  // namespace

boost::asio::awaitable<support::Result<std::optional<nlohmann::json>>> next_value(
    job::LineReader& stdout_lines) {
  for (;;) {
    auto line = co_await next_text_line(stdout_lines);
    if (!line) co_return line.error();
    if (!line.value()) co_return std::optional<nlohmann::json>();
    // Parsed with `support::json::read`, then converted to an `nlohmann::json`. A line that fails
    // to parse is logged and the loop reads on, so one bad line never ends the stream.
    auto tree = support::json::read(*line.value());
    if (!tree) {
      SUPPORT_LOG(kPumpsLog, support::log::Level::debug, "skipping non-JSON stdout line",
                  {{"err", tree.error().display()}, {"line", *line.value()}});
      continue;
    }
    co_return std::optional<nlohmann::json>(support::json::to_value(tree.value()));
  }
}

boost::asio::awaitable<support::Result<std::optional<Event>>> next_event(job::LineReader& stdout_lines) {
  for (;;) {
    auto line = co_await next_text_line(stdout_lines);
    if (!line) co_return line.error();
    if (!line.value()) co_return std::optional<Event>();
    // A decode error is treated as a non-JSON line: logged and skipped, not returned.
    auto event = decode_line(*line.value());
    if (!event) {
      SUPPORT_LOG(kPumpsLog, support::log::Level::debug, "skipping non-JSON stdout line",
                  {{"err", event.error().display()}, {"line", *line.value()}});
      continue;
    }
    // `decode_line` gives nullopt only for a blank line, which is skipped above.
    if (event.value()) co_return std::move(event).value();
  }
}

// For example, {"type":"result"} gives "result", while {"type":3}, an array, or an object without
// "type" gives "unknown".
std::string event_type_of(const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

boost::asio::awaitable<void> pump_claude_events(job::LineReader stdout_lines,
                                                std::weak_ptr<PumpSink> sink,
                                                support::Uuid session_id,
                                                std::uint64_t generation) {
  // Converted once, outside the loop, for the log fields.
  const std::string session = session_id.to_string();
  for (;;) {
    auto next = co_await next_event(stdout_lines);
    if (!next) {
      kPumpsLog.warn("event stream error", {{"session_id", session}, {"err", next.error()}});
      break;
    }
    if (!next.value()) break;
    // Locked afresh for each event, so the pump holds the session only while one message is being
    // delivered. A session that is gone ends the pump without `DriverEnded`.
    auto target = sink.lock();
    if (!target) co_return;
    // Named, not a temporary inside the co_await: GCC 12 can destroy such a
    // temporary twice.
    PumpMessage message = ClaudeEvent{generation, std::move(*next.value())};
    const bool delivered = co_await target->tell(std::move(message));
    // A refused message also ends the pump without `DriverEnded`.
    if (!delivered) co_return;
  }
  // Reached only through `break`, at end of output or after a read error. The session may have
  // gone meanwhile, so it is locked again.
  if (auto target = sink.lock()) {
    PumpMessage message = DriverEnded{generation};
    // The delivery result is not checked because nothing follows it.
    co_await target->tell(std::move(message));
  }
}

boost::asio::awaitable<void> pump_claude_stderr(job::LineReader stderr_lines, support::Uuid session_id) {
  const std::string session = session_id.to_string();
  for (;;) {
    auto line = co_await stderr_lines.next_line();
    // A read error and end of pipe both end this pump silently.
    if (!line || !line.value()) co_return;
    SUPPORT_LOG(kPumpsLog, support::log::Level::debug, "claude stderr",
                {{"session_id", session}, {"line", support::decode_utf8_lossy(*line.value())}});
  }
}

}  // namespace claude
