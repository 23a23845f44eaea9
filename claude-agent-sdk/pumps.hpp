#pragma once
// The two tasks that drain a running claude child's output.
//
// The event pump turns every line of standard output into one typed `Event`
// and tells it to the session, in line order, then tells `DriverEnded` when
// the output ends. It does not interpret events: control requests, answers
// and unknown lines all go through. The standard-error pump logs each line.
//
// Neither stops early on odd bytes. A standard-output line that is not UTF-8
// is logged and skipped; standard error is decoded lossily. Both read to the
// end of their pipe, so the child can never block on a full pipe while the
// session is alive. Killing or replacing the child closes the pipes, which
// ends both pumps; they are not stopped from outside.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "claude-agent-sdk/event.hpp"
#include "job/line_reader.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace claude {

// One event of the process started as number `generation` by its session.
struct ClaudeEvent {
  std::uint64_t generation = 0;
  Event event;
};

// The standard output of process `generation` has ended (or failed).
struct DriverEnded {
  std::uint64_t generation = 0;
};

using PumpMessage = std::variant<ClaudeEvent, DriverEnded>;

// What the event pump tells messages to: the session's mailbox. The pump
// holds it weakly, so it never keeps a stopped session alive.
class PumpSink {
 public:
  virtual ~PumpSink() = default;
  // Delivers `message`, waiting while the mailbox is full. False once the
  // session has stopped taking messages.
  virtual boost::asio::awaitable<bool> tell(PumpMessage message) = 0;
};

// The next JSON value on standard output, skipping blank lines and lines
// that are not JSON or not UTF-8 (each logged at DEBUG). nullopt at the end;
// an error is "failed to read claude stdout" with the system's cause.
boost::asio::awaitable<support::Result<std::optional<nlohmann::json>>> next_value(
    job::LineReader& stdout_lines);

// The next line of standard output decoded as an `Event`, by the same rules.
boost::asio::awaitable<support::Result<std::optional<Event>>> next_event(job::LineReader& stdout_lines);

// The text of `value`'s "type" member when that is a string, else "unknown".
std::string event_type_of(const nlohmann::json& value);

// Tells `sink` a `ClaudeEvent` per line, then one `DriverEnded` at the end of
// the output or after a read error (logged at WARN). Stops without
// `DriverEnded` as soon as the sink is gone or refuses a message.
boost::asio::awaitable<void> pump_claude_events(job::LineReader stdout_lines,
                                                std::weak_ptr<PumpSink> sink,
                                                support::Uuid session_id, std::uint64_t generation);

// Logs each standard-error line at DEBUG ("claude stderr"), decoded lossily,
// until the end of the pipe or a read error; tells nobody.
boost::asio::awaitable<void> pump_claude_stderr(job::LineReader stderr_lines, support::Uuid session_id);

}  // namespace claude
