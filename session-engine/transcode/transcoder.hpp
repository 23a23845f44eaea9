#pragma once
// The bridge from `codex app-server` to the Claude-shaped events the rest of
// the daemon records and streams, so one event model serves both agents.
//
// A session's harness installs one `CodexTranscoder` per Codex process and
// feeds it every notification and every server request of that process, in
// the order they were read. Each call returns the events that stand for the
// message: JSON objects in the shapes of Claude's stream-JSON lines, to be
// ingested in order exactly like lines of a claude child (`events` decodes
// them into `claude::Event`s the same way). The transcoder does no input or
// output, reads no clock and takes no lock; it is pure bookkeeping across
// calls, so streamed text, reasoning, errors, usage and tool calls come out
// as one coherent conversation.
//
// Every Codex item becomes an assistant message of its own whose id is the
// item's id, with one content block at index 0: streaming opens the message
// (message_start, content_block_start) and sends deltas; the finished
// message arrives whole as an `assistant` event when the item completes. No
// content_block_stop, message_delta or message_stop is ever produced.
//
// Codex members are read leniently: a text member counts only when it is a
// string; a count is a non-negative integer that fits 64 bits, else 0; a
// copied member is taken as it is, null when absent; an object member that
// is absent reads as null, so all its members are absent.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "claude-agent-sdk/event.hpp"
#include "session-engine/provider/config.hpp"

namespace session_engine::transcode {

using nlohmann::json;
using Events = std::vector<json>;
// Price per million tokens, by model name (matched exactly).
using PriceTable = std::map<std::string, provider::ModelPrice>;

// A command still running after the turn that started it ended.
struct BackgroundCommand {
  std::string command;
  // Its tool use was already answered by an interrupted turn's end, so its
  // completion gives no second result.
  bool answered = false;
};

struct CodexTranscoder {
  // Every other member starts absent or empty.
  CodexTranscoder(std::string session_id, std::string model);

  // Replaces the price table (a provider's priced models, or `builtin_prices`).
  CodexTranscoder& with_prices(PriceTable table);

  // `model_override` when set, else `model`.
  const std::string& model_in_force() const;

  // The events of one notification (`transcode_notification`).
  Events notification(std::string_view method, const json& params);
  // The events of one server request (`transcode_server_request`); empty for
  // a request the harness must answer itself.
  Events server_request(const json& id, std::string_view method, const json& params);

  std::string session_id;  // copied into every event that has one
  std::string model;       // the session's Codex model; the harness keeps it current
  std::optional<std::string> model_override;            // the current turn was rerouted here
  std::optional<std::string> last_error;                // agent_error already reported this turn
  std::optional<json> token_usage;                      // the thread's last tokenUsage
  std::optional<json> turn_start_total;                 // its `total` when the turn started
  std::set<std::string> open_tool_uses;                 // tool_use emitted, result not yet
  std::map<std::string, std::string> running_commands;  // item id → command text
  std::set<std::string> stopped_terminals;              // background commands stopped on request
  std::set<std::string> summarized_reasoning;  // reasoning items that streamed summary text
  std::set<std::string> thinking_started;      // reasoning items whose message is open
  std::set<std::string> pending_questions;     // question request ids (as text) unanswered
  PriceTable prices;
  std::map<std::string, BackgroundCommand> background_tasks;  // by item id
};

// The transcoded objects decoded as claude's output lines are: typed where
// they fit, `Unknown` holding the object otherwise.
std::vector<claude::Event> events(const Events& objects);

// --- Builders shared by the transcoders.

// {"event": event, "session_id": S, "type": "stream_event"}
json stream_event(std::string_view session_id, json event);

// Opens the thinking message of reasoning item `item_id` once: message_start
// (id `item_id`, the model in force) and a thinking block start; nothing when
// it was already open.
Events begin_thinking(CodexTranscoder& transcoder, const std::string& item_id);

// A stream event holding a thinking delta of `value` (copied as it is).
json thinking_delta(std::string_view session_id, json value);

// One "agent_notice" system event, or nothing when `message` is absent or empty.
Events synthetic_agent_notice(std::string_view session_id,
                              const std::optional<std::string>& message,
                              const std::optional<std::string>& detail,
                              const std::optional<std::string>& kind, std::string_view severity);

// One "agent_error" system event, or nothing when `message` is absent or empty.
Events synthetic_agent_error(std::string_view session_id, const std::optional<std::string>& message,
                             const std::optional<std::string>& detail,
                             const std::optional<std::string>& kind,
                             std::optional<std::uint16_t> http_status);

// A "compact_boundary" system event with trigger "unknown".
json compact_boundary(std::string_view session_id);

// How a Codex error object is reported.
struct ErrorDescription {
  std::optional<std::string> message;  // its `message`
  std::optional<std::string> detail;   // its `additionalDetails`
  // The variant named by `codexErrorInfo`: the string itself, or the first
  // member's name (in byte order) of an object.
  std::optional<std::string> kind;
  // That first member's `httpStatusCode`, when it is an integer below 65536.
  std::optional<std::uint16_t> http_status;
};
ErrorDescription describe_error(const json& error);

}  // namespace session_engine::transcode
