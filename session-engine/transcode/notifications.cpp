/*
 * Dispatches each Codex notification by its method name to a handler that turns it into zero or
 * more Claude-shaped events, updating the transcoder's shared state along the way. Item starts go
 * through item_started and on to the items module for tools; completions go to transcode_item and
 * turn ends to transcode_turn_end. Reasoning deltas pass through reasoning_delta, which records in
 * `summarized_reasoning` every item that has streamed summary text. Token-usage snapshots are
 * stored as they arrive, and the total at `turn/started` becomes the turn's baseline. A reroute
 * sets `model_override`, which `model_in_force()` then reports for later message starts.
 */
#include "session-engine/transcode/notifications.hpp"

#include "session-engine/transcode/items.hpp"
#include "session-engine/transcode/reading.hpp"
#include "session-engine/transcode/turn_end.hpp"

namespace session_engine::transcode {
namespace {

// Only a final error becomes an agent error, so a failed turn's end can recognise it through
// `last_error`.
Events error_notification(CodexTranscoder& transcoder, const json& params) {
  ErrorDescription error = describe_error(reading::at(params, "error"));
  // Comparing with true means a missing or non-boolean `willRetry` counts as a final error.
  if (reading::at(params, "willRetry") == true) {
    return synthetic_agent_notice(transcoder.session_id, error.message, error.detail, error.kind,
                                  "error");
  }
  Events out = synthetic_agent_error(transcoder.session_id, error.message, error.detail, error.kind,
                                     error.http_status);
  // When nothing was emitted, `last_error` is left as it was; in the tests, an error whose message
  // is empty gives no events.
  if (!out.empty()) transcoder.last_error = error.message;
  return out;
}

Events item_started(CodexTranscoder& transcoder, const json& item) {
  const auto type = reading::text(item, "type");
  // Reasoning opens its thinking message at its first delta instead, so its start gives nothing.
  if (!type || type->empty() || *type == "reasoning" || *type == "userMessage") return {};
  // Opens the streamed message with an empty text block at index 0, the index every
  // `item/agentMessage/delta` writes to.
  if (*type == "agentMessage") {
    json start = {{"type", "message_start"},
                  {"message",
                   {{"id", reading::at(item, "id")},
                    {"model", transcoder.model_in_force()},
                    {"role", "assistant"}}}};
    json block = {{"type", "content_block_start"},
                  {"index", 0u},
                  {"content_block", {{"type", "text"}, {"text", ""}}}};
    return {stream_event(transcoder.session_id, std::move(start)),
            stream_event(transcoder.session_id, std::move(block))};
  }
  // Only the start of a compaction shows a status; its completion and `thread/compacted` give a
  // compact_boundary.
  if (*type == "contextCompaction") {
    return {{{"type", "system"},
             {"subtype", "status"},
             {"status", "compacting"},
             {"session_id", transcoder.session_id}}};
  }
  // Any other type with a non-empty name is treated as a tool item.
  return transcode_tool_item(transcoder, item);
}

// A missing itemId reads as "", so all such deltas share one entry in `summarized_reasoning`.
Events reasoning_delta(CodexTranscoder& transcoder, const json& params, bool summary) {
  const std::string id = reading::text(params, "itemId").value_or("");
  // Raw deltas emitted before the first summary delta stay emitted; only the ones that arrive
  // later are dropped.
  if (summary) {
    transcoder.summarized_reasoning.insert(id);
  } else if (transcoder.summarized_reasoning.contains(id)) {
    return {};
  }
  // In the tests only an item's first delta opens a message and a thinking block; later deltas
  // give only their thinking_delta.
  Events out = begin_thinking(transcoder, id);
  out.push_back(thinking_delta(transcoder.session_id, reading::at(params, "delta")));
  return out;
}

}  // namespace

Events transcode_notification(CodexTranscoder& transcoder, std::string_view method,
                              const json& params) {
  const std::string& session = transcoder.session_id;
  // The itemId is not read: text always goes to block 0 of the message opened most recently.
  if (method == "item/agentMessage/delta") {
    return {stream_event(
        session, {{"type", "content_block_delta"},
                  {"index", 0u},
                  {"delta", {{"type", "text_delta"}, {"text", reading::at(params, "delta")}}}})};
  }
  if (method == "item/reasoning/summaryTextDelta") return reasoning_delta(transcoder, params, true);
  if (method == "item/reasoning/textDelta") return reasoning_delta(transcoder, params, false);
  // `count` turns a missing or non-integer summaryIndex into 0, so only parts 1 and up are
  // preceded by a "\n" separator.
  if (method == "item/reasoning/summaryPartAdded") {
    if (reading::count(params, "summaryIndex") == 0) return {};
    return {thinking_delta(session, "\n")};
  }
  if (method == "item/started") return item_started(transcoder, reading::at(params, "item"));
  if (method == "item/completed") return transcode_item(transcoder, reading::at(params, "item"));
  if (method == "turn/completed")
    return transcode_turn_end(transcoder, reading::at(params, "turn"));
  // Without any usage seen yet, the baseline is not touched.
  if (method == "turn/started") {
    if (transcoder.token_usage)
      transcoder.turn_start_total = reading::at(*transcoder.token_usage, "total");
    return {};
  }
  if (method == "thread/tokenUsage/updated") {
    // The whole snapshot is kept as sent; deltas are worked out only at the turn's end.
    transcoder.token_usage = reading::at(params, "tokenUsage");
    return {};
  }
  if (method == "error") return error_notification(transcoder, params);
  if (method == "warning" || method == "guardianWarning") {
    return synthetic_agent_notice(session, reading::text(params, "message"), std::nullopt,
                                  std::nullopt, "warning");
  }
  // A missing summary gives nothing, as the tests show for a configWarning that has only details.
  if (method == "configWarning" || method == "deprecationNotice") {
    return synthetic_agent_notice(session, reading::text(params, "summary"),
                                  reading::text(params, "details"), std::nullopt, "warning");
  }
  if (method == "thread/compacted") return {compact_boundary(session)};
  // A `toModel` that is not a string sets the override to nullopt.
  if (method == "model/rerouted") {
    transcoder.model_override = reading::text(params, "toModel");
    return {{{"type", "system"},
             {"subtype", "model_refusal_fallback"},
             {"session_id", session},
             {"original_model", reading::at(params, "fromModel")},
             {"fallback_model", reading::at(params, "toModel")},
             {"scope", "turn"},
             {"api_refusal_category", reading::at(params, "reason")}}};
  }
  // id_text makes a numeric requestId 12 into "12", the same text the request was recorded under.
  // Erasing it makes a later user_input_answers for that id give nothing.
  if (method == "serverRequest/resolved") {
    std::string request_id = reading::id_text(reading::at(params, "requestId"));
    transcoder.pending_questions.erase(request_id);
    return {{{"type", "control_cancel_request"}, {"request_id", std::move(request_id)}}};
  }
  return {};
}

}  // namespace session_engine::transcode
