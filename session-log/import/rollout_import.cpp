// The lines of a rollout file: the thread's meta data and turn contexts,
// response items (messages, reasoning, function calls and their outputs),
// compactions, and the `event_msg` lines handed on to rollout_events.cpp.

#include "session-log/import/rollout_import.hpp"

#include "session-log/import/content_texts.hpp"
#include "session-log/import/grouped_commits.hpp"
#include "session-log/import/import_queries.hpp"
#include "session-log/import/rollout_lines.hpp"
#include "session-log/import/rollout_values.hpp"
#include "session-log/media_payload.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace session_log::import {

using support::Result;
using namespace rollout;

namespace {

constinit support::log::Logger kRolloutImportLog("session_log::watch");

// A line without a string "type" reads as empty, which matches no known type.
std::string_view line_type(const nlohmann::json& line) {
  return text_member(line, "type").value_or("");
}

// The concatenated "text" strings of an assistant message's content.
std::string message_text(const nlohmann::json& payload) {
  // The texts are joined with no separator.
  std::string text;
  for (const auto part : collect_texts(array_elements(member_value(payload, "content")))) {
    text += part;
  }
  return text;
}

// Whether the assistant message at `at` only repeats the end of the
// compaction summary that follows it: codex writes the last answer before a
// compaction again as the summary's tail, and the summary is imported whole.
bool is_superseded(std::span<const RolloutLine> lines, std::size_t at) {
  // Only lines that are neither response items nor compactions are passed over. The first later
  // response item ends the search with false, and the first later compaction decides. For example,
  // a message "Done." before a summary ending "…\nDone.\n" is superseded. A blank message never
  // is.
  const nlohmann::json& line = lines[at].value;
  if (line_type(line) != "response_item") return false;
  const nlohmann::json& payload = member_value(line, "payload");
  if (text_member(payload, "type") != "message" || text_member(payload, "role") != "assistant") {
    return false;
  }
  const std::string text = message_text(payload);
  const std::string_view trimmed = support::trim(text);
  if (trimmed.empty()) return false;
  for (std::size_t next = at + 1; next < lines.size(); ++next) {
    const std::string_view type = line_type(lines[next].value);
    if (type == "response_item") return false;
    if (type != "compacted") continue;
    const auto summary = text_member(member_value(lines[next].value, "payload"), "message");
    return summary && support::trim_end(*summary).ends_with(trimmed);
  }
  return false;
}

// Gives none when the latest session init event is missing or holds another payload.
Result<std::optional<EventPayload::SessionInit>> newest_session_init(SessionLog& log) {
  TRY(auto latest, log.latest_session_init());
  if (!latest || !latest->is<EventPayload::SessionInit>()) {
    return std::optional<EventPayload::SessionInit>();
  }
  return std::optional<EventPayload::SessionInit>(*latest->get_if<EventPayload::SessionInit>());
}

// A turn context has no identity of its own: its place names it, and is
// recorded whether the line adds a `session_init` or finds the newest one
// equal. A re-read then passes over it, even when a later turn context of
// the same batch has since changed the newest `session_init`.
Result<void> turn_context(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                          RolloutContext& context, ImportSummary& summary) {
  // The model and cwd are updated even when the line was imported before, so the items that follow
  // a re-read turn context still get them.
  if (const auto model = text_member(payload, "model")) context.model = *model;
  if (const auto cwd = text_member(payload, "cwd")) context.cwd = *cwd;
  const std::string identity = positional_identity("codex-turn-context", origin);
  TRY(auto seen, log.seq_for_jsonl_uuid(identity));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  EventPayload::SessionInit init{
      .claude_session_id = context.session_id, .model = context.model, .cwd = context.cwd};
  TRY(auto newest, newest_session_init(log));
  // An unchanged context appends nothing. Its place is mapped to the newest `session_init`, or to
  // seq 0 when that seq is not found.
  if (newest && *newest == init) {
    TRY(auto newest_seq, newest_session_init_seq(log));
    TRY(log.map_jsonl_uuid(identity, newest_seq.value_or(0)));
    ++summary.skipped;
    return support::success();
  }
  EventBatch batch;
  batch.events.push_back(PendingEvent{.payload = std::move(init)});
  batch.created_at = origin.created_at;
  TRY(log.append_mapped(std::move(batch), {identity}));
  ++summary.appended;
  return support::success();
}

// Records `identity` against a live event; false when there is none.
Result<bool> link(SessionLog& log, std::optional<std::int64_t> live, const std::string& identity,
                  ImportSummary& summary) {
  // An empty identity still counts as reconciled but records no mapping. `response_item` always
  // passes a non-empty key.
  if (!live) return false;
  if (!identity.empty()) {
    TRY(log.map_jsonl_uuid(identity, *live));
  }
  ++summary.reconciled;
  return true;
}

// The event of one response item, and the `media` that follows a tool
// output; none when the item records nothing (counted as skipped or
// reconciled already).
struct ItemEvents {
  std::optional<EventPayload> event;
  std::optional<EventPayload> media;
};

// Arguments that are missing, not a string, or not readable as JSON give null.
nlohmann::json parsed_arguments(const nlohmann::json& payload) {
  const auto arguments = text_member(payload, "arguments");
  if (!arguments) return nullptr;
  auto node = support::json::read(*arguments);
  if (!node) return nullptr;
  return support::json::to_value(node.value());
}

// A missing output becomes the text "null", and a string output is taken as is. An object with a
// string `content` gives that content, and anything else is written out as JSON.
std::string output_text(const nlohmann::json& payload) {
  const auto* output = support::json::member(payload, "output");
  if (output == nullptr) return "null";
  if (output->is_string()) return output->get<std::string>();
  if (const auto content = text_member(*output, "content")) return std::string(*content);
  return support::json::to_text(*output);
}

// `identity` is the item's own (empty without an id); `key` names the item
// in `jsonl_map`, by its place when it has no identity.
Result<ItemEvents> response_item_events(SessionLog& log, const nlohmann::json& payload,
                                        const std::string& id, const std::string& identity,
                                        const std::string& key, const RolloutContext& context,
                                        ImportSummary& summary, bool reconcile_live) {
  const std::string_view type = text_member(payload, "type").value_or("");
  const auto payload_id = text_member(payload, "id");

  // Only assistant messages give events; messages of any other role are skipped. The live lookup
  // happens before the text check, so a live message is linked even when its text is blank.
  if (type == "message") {
    if (text_member(payload, "role") != "assistant") {
      ++summary.skipped;
      return ItemEvents{};
    }
    if (reconcile_live && payload_id) {
      TRY(auto live, log.find_assistant_message(*payload_id));
      TRY(bool linked, link(log, live, key, summary));
      if (linked) return ItemEvents{};
    }
    // The message is recorded only when at least one block has text that is not white space.
    auto blocks = collect_pairs(array_elements(member_value(payload, "content")));
    bool has_text = false;
    for (const auto& block : blocks) {
      if (!support::trim(block["text"].get_ref<const std::string&>()).empty()) has_text = true;
    }
    if (!has_text) {
      ++summary.skipped;
      return ItemEvents{};
    }
    return ItemEvents{.event = EventPayload::AssistantMessage{
                          .message_id = std::string(payload_id.value_or("")),
                          .model = context.model,
                          .content = nlohmann::json(std::move(blocks))}};
  }

  // A reasoning item gives a single thinking block of its summary texts joined by newlines. An
  // item without summary texts is skipped before any live lookup.
  if (type == "reasoning") {
    const auto texts = collect_summary_texts(array_elements(member_value(payload, "summary")));
    if (texts.empty()) {
      ++summary.skipped;
      return ItemEvents{};
    }
    if (reconcile_live && payload_id) {
      TRY(auto live, log.find_assistant_message(*payload_id));
      TRY(bool linked, link(log, live, key, summary));
      if (linked) return ItemEvents{};
    }
    nlohmann::json thinking{{"type", "thinking"}, {"thinking", join(texts, "\n")}};
    return ItemEvents{.event = EventPayload::AssistantMessage{
                          .message_id = std::string(payload_id.value_or("")),
                          .model = context.model,
                          .content = nlohmann::json::array({std::move(thinking)})}};
  }

  // The call id serves as the live message id, the `tool_use` id and the event's `message_id`.
  // `exec_command` becomes "Bash", with only its "cmd" argument kept as "command". Any other tool
  // keeps its parsed arguments.
  if (type == "function_call") {
    if (reconcile_live) {
      TRY(auto live, log.find_assistant_message(identity));
      TRY(bool linked, link(log, live, key, summary));
      if (linked) return ItemEvents{};
    }
    nlohmann::json input = parsed_arguments(payload);
    std::string name(text_member(payload, "name").value_or(""));
    if (name == "exec_command") {
      name = "Bash";
      input = nlohmann::json{{"command", std::string(text_member(input, "cmd").value_or(""))}};
    }
    nlohmann::json block{
        {"type", "tool_use"}, {"id", identity}, {"name", std::move(name)}, {"input", std::move(input)}};
    return ItemEvents{.event = EventPayload::AssistantMessage{
                          .message_id = identity,
                          .model = context.model,
                          .content = nlohmann::json::array({std::move(block)})}};
  }

  // The live tool result is found by the bare call id. The `media` payload is derived from the
  // output text before that text moves into the result.
  if (type == "function_call_output") {
    if (reconcile_live) {
      TRY(auto live, log.find_tool_result(id));
      TRY(bool linked, link(log, live, key, summary));
      if (linked) return ItemEvents{};
    }
    std::string output = output_text(payload);
    ItemEvents events;
    if (auto media = media_payload(id, output, false)) events.media = std::move(*media);
    events.event = EventPayload::ToolResult{.tool_use_id = id, .name = "", .output = std::move(output)};
    return events;
  }

  ++summary.skipped;
  return ItemEvents{};
}

Result<void> response_item(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                           const RolloutContext& context, ImportSummary& summary,
                           bool reconcile_live) {
  // The `call_id` is used when present, else the `id`, else an empty string.
  const std::string id(
      text_member(payload, "call_id").value_or(text_member(payload, "id").value_or("")));
  const bool is_output = text_member(payload, "type") == "function_call_output";
  // A call and its output must map apart: call "c1" maps as "c1", and its output as "c1#output".
  const std::string identity = is_output ? id + "#output" : id;
  // An item without an id is named by its place, so that a re-read passes
  // over it as over any other; its events still carry the empty id.
  const std::string key = identity.empty() ? positional_identity("codex-response-item", origin) : identity;
  TRY(auto seen, log.seq_for_jsonl_uuid(key));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  // The mapping counts what it skips or links itself.
  TRY(auto events,
      response_item_events(log, payload, id, identity, key, context, summary, reconcile_live));
  // Nothing was appended, so the key stays unmapped, and a re-read evaluates the item again.
  if (!events.event) return support::success();
  EventBatch batch;
  batch.events.push_back(PendingEvent{.payload = std::move(*events.event)});
  batch.created_at = origin.created_at;
  TRY(log.append_mapped(std::move(batch), {key}));
  ++summary.appended;
  // The media is appended after its tool result, without an identity of its own.
  if (events.media) {
    TRY(log.append_imported(std::nullopt, std::move(*events.media), origin.created_at));
    ++summary.appended;
  }
  return support::success();
}

Result<void> compacted(SessionLog& log, const nlohmann::json& payload, const LineOrigin& origin,
                       const RolloutContext& context, ImportSummary& summary) {
  // A compaction without a window is named by its place.
  std::string identity;
  // The compaction is named by its window id first, then by the session id and window number, and
  // only then by its place.
  if (const auto window_id = text_member(payload, "window_id")) {
    identity = "codex-compacted:" + std::string(*window_id);
  } else if (const auto number = as_unsigned(support::json::member(payload, "window_number"))) {
    identity = "codex-compacted:" + context.session_id + ":" + std::to_string(*number);
  } else {
    identity = positional_identity("codex-compacted", origin);
  }
  TRY(auto seen, log.seq_for_jsonl_uuid(identity));
  if (seen) {
    ++summary.skipped;
    return support::success();
  }
  // The trigger is always "unknown". An empty message leaves `summary` unset. The identity goes on
  // the batch itself, and the batch is appended through `append_batch`.
  EventPayload::Compacted event{.trigger = "unknown"};
  if (const auto message = text_member(payload, "message"); message && !message->empty()) {
    event.summary = std::string(*message);
  }
  EventBatch batch;
  batch.events.push_back(PendingEvent{.payload = std::move(event)});
  batch.created_at = origin.created_at;
  batch.jsonl_uuid = identity;
  TRY(log.append_batch(std::move(batch)));
  ++summary.appended;
  return support::success();
}

}  // namespace

// Each piece between newlines is read with its own byte offset, `base_offset` plus its start, and
// a last piece without a newline is read too. Failed reads are logged with the line's offset and
// added to `*unreadable` when it is not null.
std::vector<RolloutLine> read_rollout_lines_at(std::string_view text, std::uint64_t base_offset,
                                               std::string_view path, std::uint64_t* unreadable) {
  std::vector<RolloutLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::uint64_t failed = 0;
    for (auto& value : read_rollout_lines(text.substr(start, stop - start), path, &failed)) {
      lines.push_back(RolloutLine{.offset = base_offset + start, .value = std::move(value)});
    }
    if (failed != 0) {
      kRolloutImportLog.warn("skipping an unreadable rollout line",
                             {{"path", path}, {"offset", base_offset + start}});
      if (unreadable != nullptr) *unreadable += failed;
    }
    // Without another newline, the piece just read was the last one.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Result<ImportSummary> import_rollout_lines(SessionLog& log, std::span<const RolloutLine> lines,
                                           bool reconcile_live, const ImportOptions& options) {
  GroupedCommits commits(log, options.bounds);
  TRY(commits.begin_record());
  RolloutContext context;
  // The context starts from the newest `session_init` in the log. A batch that begins mid-file
  // then still knows the session id, model and cwd.
  TRY(auto newest, newest_session_init(log));
  if (newest) {
    context.session_id = newest->claude_session_id;
    context.model = newest->model;
    context.cwd = newest->cwd;
  }
  ImportSummary summary;

  for (std::size_t at = 0; at < lines.size(); ++at) {
    const nlohmann::json& line = lines[at].value;
    const nlohmann::json& payload = member_value(line, "payload");
    // The line's "timestamp" string is passed on unparsed, with its byte offset.
    const LineOrigin origin{.created_at = text_member(line, "timestamp"), .offset = lines[at].offset};
    // A superseded message is skipped before its record begins, so it adds nothing to the commits.
    if (is_superseded(lines, at)) {
      ++summary.skipped;
      continue;
    }
    TRY(commits.begin_record());
    const std::string_view type = line_type(line);
    // Session meta only updates the context and appends no event.
    if (type == "session_meta") {
      if (const auto session_id = text_member(payload, "session_id")) context.session_id = *session_id;
      if (const auto cwd = text_member(payload, "cwd")) context.cwd = *cwd;
      ++summary.skipped;
    } else if (type == "turn_context") {
      TRY(turn_context(log, payload, origin, context, summary));
    } else if (type == "response_item") {
      TRY(response_item(log, payload, origin, context, summary, reconcile_live));
    } else if (type == "event_msg") {
      TRY(map_event_msg(log, payload, origin, context, summary, reconcile_live));
    } else if (type == "compacted") {
      TRY(compacted(log, payload, origin, context, summary));
    } else {
      ++summary.skipped;
    }
    TRY(commits.end_record());
  }

  // The cursor goes with the batch's last line, in its transaction.
  TRY(commits.begin_record());
  // `next_offset` moves the cursor when given; otherwise the stored offset stays. The tip uuid
  // stays unchanged and is returned in the summary.
  TRY(auto state, log.import_state());
  TRY(log.set_import_state(options.next_offset.value_or(state.byte_offset), state.tip_uuid));
  TRY(commits.finish());
  summary.tip_uuid = std::move(state.tip_uuid);
  return summary;
}

}  // namespace session_log::import
