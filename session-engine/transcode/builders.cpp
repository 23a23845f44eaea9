/*
 * Builds the Claude-shaped JSON objects that the Codex transcoder emits. The transcoder's entry
 * points pass each notification or server request to the transcode_* functions. The helpers here
 * wrap stream events, open a thinking block once per item, and shape system notices, errors and
 * compaction boundaries. begin_thinking reads and updates the transcoder's state, and every
 * message names the model from model_in_force, so any override shows up there. describe_error
 * splits a Codex error object into message, detail, kind and HTTP status.
 */
#include "claude-agent-sdk/decode.hpp"
#include "session-engine/transcode/notifications.hpp"
#include "session-engine/transcode/reading.hpp"
#include "session-engine/transcode/server_requests.hpp"
#include "session-engine/transcode/transcoder.hpp"

namespace session_engine::transcode {

CodexTranscoder::CodexTranscoder(std::string session_id, std::string model)
    : session_id(std::move(session_id)), model(std::move(model)) {}

// Returns the transcoder itself, so a price table can be chained onto construction.
CodexTranscoder& CodexTranscoder::with_prices(PriceTable table) {
  prices = std::move(table);
  return *this;
}

// An override, when set, takes precedence over the model given at construction.
const std::string& CodexTranscoder::model_in_force() const {
  return model_override ? *model_override : model;
}

Events CodexTranscoder::notification(std::string_view method, const json& params) {
  return transcode_notification(*this, method, params);
}

Events CodexTranscoder::server_request(const json& id, std::string_view method,
                                       const json& params) {
  return transcode_server_request(*this, id, method, params);
}

// Decodes the objects in order, one typed event per object.
std::vector<claude::Event> events(const Events& objects) {
  std::vector<claude::Event> out;
  out.reserve(objects.size());
  for (const json& object : objects) out.push_back(claude::decode_event(object));
  return out;
}

json stream_event(std::string_view session_id, json event) {
  return {{"type", "stream_event"}, {"session_id", session_id}, {"event", std::move(event)}};
}

// thinking_started holds the item ids already opened, so a second call for the same id returns
// nothing, and message_start with its thinking block at index 0 goes out once per item.
Events begin_thinking(CodexTranscoder& transcoder, const std::string& item_id) {
  if (!transcoder.thinking_started.insert(item_id).second) return {};
  json start = {{"type", "message_start"},
                {"message",
                 {{"id", item_id}, {"model", transcoder.model_in_force()}, {"role", "assistant"}}}};
  json block = {{"type", "content_block_start"},
                {"index", 0u},
                {"content_block", {{"type", "thinking"}, {"thinking", ""}}}};
  return {stream_event(transcoder.session_id, std::move(start)),
          stream_event(transcoder.session_id, std::move(block))};
}

// Deltas always target block index 0, the thinking block that begin_thinking opens.
json thinking_delta(std::string_view session_id, json value) {
  return stream_event(session_id,
                      {{"type", "content_block_delta"},
                       {"index", 0u},
                       {"delta", {{"type", "thinking_delta"}, {"thinking", std::move(value)}}}});
}

Events synthetic_agent_notice(std::string_view session_id,
                              const std::optional<std::string>& message,
                              const std::optional<std::string>& detail,
                              const std::optional<std::string>& kind, std::string_view severity) {
  // A missing or empty message gives no event at all, whatever the detail and kind hold.
  if (!message || message->empty()) return {};
  return {{{"type", "system"},
           {"subtype", "agent_notice"},
           {"session_id", session_id},
           {"message", *message},
           {"detail", reading::text_or_null(detail)},
           {"kind", reading::text_or_null(kind)},
           {"severity", severity}}};
}

Events synthetic_agent_error(std::string_view session_id, const std::optional<std::string>& message,
                             const std::optional<std::string>& detail,
                             const std::optional<std::string>& kind,
                             std::optional<std::uint16_t> http_status) {
  // Same shape as the notice, but with http_status instead of severity; a missing status is
  // written as JSON null.
  if (!message || message->empty()) return {};
  return {{{"type", "system"},
           {"subtype", "agent_error"},
           {"session_id", session_id},
           {"message", *message},
           {"detail", reading::text_or_null(detail)},
           {"kind", reading::text_or_null(kind)},
           {"http_status", http_status ? json(std::uint64_t{*http_status}) : json(nullptr)}}};
}

// No trigger is known here, so the metadata always says "unknown".
json compact_boundary(std::string_view session_id) {
  return {{"type", "system"},
          {"subtype", "compact_boundary"},
          {"session_id", session_id},
          {"compact_metadata", {{"trigger", "unknown"}}}};
}

ErrorDescription describe_error(const json& error) {
  ErrorDescription out;
  out.message = reading::text(error, "message");
  out.detail = reading::text(error, "additionalDetails");
  // codexErrorInfo is either a bare variant name or an object whose first key names the variant;
  // any other shape leaves kind unset.
  const json& info = reading::at(error, "codexErrorInfo");
  if (info.is_string()) {
    out.kind = info.get<std::string>();
  } else if (info.is_object() && !info.empty()) {
    // Codex sends one member, named after the variant; an object is key-sorted.
    auto first = info.begin();
    out.kind = first.key();
    const json& status = reading::at(first.value(), "httpStatusCode");
    // Only integral numbers count, so 500.0 is skipped; the range check keeps the value inside
    // uint16, so 70000 or -1 leave http_status empty.
    if ((status.is_number_unsigned() || status.is_number_integer()) && !status.is_number_float()) {
      if (auto code = reading::signed_integer(status); code && *code >= 0 && *code < 65536) {
        out.http_status = static_cast<std::uint16_t>(*code);
      }
    }
  }
  return out;
}

}  // namespace session_engine::transcode
