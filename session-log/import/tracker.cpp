/*
 * Turns each parsed agent event into the payloads a session stores, and keeps the live state that
 * is never stored, recording in a TrackerUndo just enough to put that state back. track_event
 * dispatches on the event's kind. Stream events grow the open blocks of one stream keyed by
 * parent_tool_use_id. An assistant event retires that stream and emits the finished message. A
 * result clears the streams and the turn's uuid map, and system events move flags, tasks and
 * notices. Before a branch changes a field, it moves the old part into the undo or notes its size,
 * and undo puts those parts back. snapshot copies the live state for a client.
 */
#include "session-log/import/tracker.hpp"

#include <utility>

#include "session-log/tool_text.hpp"
#include "support/json/lookup.hpp"
#include "support/json/record_encode.hpp"
#include "support/log.hpp"

namespace session_log::import {
namespace {

constinit support::log::Logger kTrackerLog("session_log::tracker");

// The block at `index`, after filling any gap before it with empty blocks;
// none when the index lies at or past the bound on a stream's blocks.
OpenBlock* block_at(StreamState& state, std::uint32_t index) {
  // Growing pads the vector with default blocks: with 1 block held, index 3 resizes to 4, leaving
  // blocks 1 and 2 empty.
  const std::size_t held = state.blocks.size();
  if (index >= held) {
    // The bound is checked only when growing, so indices already held stay reachable, and since
    // index must be below kMaxStreamBlocks the vector never holds more than 256 blocks.
    if (index >= kMaxStreamBlocks) {
      kTrackerLog.debug("ignoring a stream block index past the most blocks a stream holds",
                        {{"index", index}, {"blocks", held}});
      return nullptr;
    }
    // The caller has already saved the block count from before this growth, so restore_stream can
    // shrink the vector back to it.
    state.blocks.resize(std::size_t{index} + 1);
  }
  return &state.blocks[index];
}

// Builds a fresh block for a content_block_start. Text and thinking keep their initial text, and
// tool_use and tool_result keep their ids, with the name for a tool use. A block of unknown kind
// takes its JSON type string, or "unknown" when that is missing or not a string.
OpenBlock open_block(const claude::ContentBlock& block) {
  OpenBlock open;
  if (const auto* text = std::get_if<claude::TextBlock>(&block)) {
    open.block_type = "text";
    open.text = text->text;
  } else if (const auto* thinking = std::get_if<claude::ThinkingBlock>(&block)) {
    open.block_type = "thinking";
    open.text = thinking->thinking;
  } else if (const auto* tool_use = std::get_if<claude::ToolUseBlock>(&block)) {
    open.block_type = "tool_use";
    open.tool_use_id = tool_use->id;
    open.tool_name = tool_use->name;
  } else if (const auto* tool_result = std::get_if<claude::ToolResultBlock>(&block)) {
    open.block_type = "tool_result";
    open.tool_use_id = tool_result->tool_use_id;
  } else if (const auto* raw = std::get_if<support::json::Unknown>(&block)) {
    const nlohmann::json& value = raw->value;
    const auto* type = value.is_object() ? support::json::member(value, "type") : nullptr;
    open.block_type = type != nullptr && type->is_string() ? type->get<std::string>() : "unknown";
  }
  return open;
}

// Text and thinking deltas both append to text, and input JSON deltas append to partial_json;
// other deltas leave the block as it was. Since this only appends, undo needs just the two prior
// sizes to cut the block back.
void append_delta(OpenBlock& block, const claude::ContentDelta& delta) {
  if (const auto* text = std::get_if<claude::TextDelta>(&delta)) {
    block.text += text->text;
  } else if (const auto* thinking = std::get_if<claude::ThinkingDelta>(&delta)) {
    block.text += thinking->thinking;
  } else if (const auto* json = std::get_if<claude::InputJsonDelta>(&delta)) {
    block.partial_json += json->partial_json;
  }
}

// Sets `map[key]` to `value` and gives the key with what it held before.
template <class Map, class Value>
TrackerUndo::Entry<typename Map::mapped_type> set_entry(Map& map, const std::string& key, Value&& value) {
  // try_emplace default-constructs a value only for a new key. For an existing key the old value
  // is moved out before it is overwritten, so the entry returned holds it, or none when the key
  // was new.
  auto [found, inserted] = map.try_emplace(key);
  std::optional<typename Map::mapped_type> before;
  if (!inserted) before = std::move(found->second);
  found->second = std::forward<Value>(value);
  return {key, std::move(before)};
}

// Erases `map[key]` and gives the key with what it held.
template <class Map>
TrackerUndo::Entry<typename Map::mapped_type> erase_entry(Map& map, const std::string& key) {
  std::optional<typename Map::mapped_type> before;
  // extract lets the value be moved out without a copy; an absent key gives none, which
  // restore_entry turns into an erase that changes nothing.
  if (auto node = map.extract(key)) before = std::move(node.mapped());
  return {key, std::move(before)};
}

// Puts `entry` back into `map`: the value it held, or no entry at all.
template <class Map, class Entry>
void restore_entry(Map& map, Entry&& entry) {
  // Restored in reverse order of setting, entries cancel even when one key was set twice: the
  // later entry holds the earlier value, and the earlier entry holds the original.
  if (entry.second) {
    map.insert_or_assign(std::move(entry.first), std::move(*entry.second));
  } else {
    map.erase(entry.first);
  }
}

void restore_stream(std::map<std::optional<std::string>, StreamState>& streams, TrackerUndo::Stream&& change) {
  using Change = TrackerUndo::Stream::Change;
  // The stream did not exist before the event, so whatever the event created in it is dropped.
  if (!change.existed) {
    streams.erase(change.key);
    return;
  }
  // A message_start moved the whole prior state out, and it goes back as it was.
  if (change.change == Change::whole) {
    streams.insert_or_assign(std::move(change.key), std::move(*change.whole));
    return;
  }
  auto found = streams.find(change.key);
  // Nothing is left to cut back when the stream is gone.
  if (found == streams.end()) return;
  auto& blocks = found->second.blocks;
  // Change::none, for an index past the bound, only resizes below. For block_replaced the saved
  // old block returns. For appended, truncating to the saved sizes drops exactly the delta: a
  // 10-byte text that took a 4-byte delta is cut back to 10.
  if (change.index < blocks.size()) {
    if (change.change == Change::block_replaced) {
      blocks[change.index] = std::move(change.block);
    } else if (change.change == Change::appended) {
      blocks[change.index].text.resize(change.text_size);
      blocks[change.index].partial_json.resize(change.partial_json_size);
    }
  }
  // Shrinking to the saved count drops any blocks block_at padded in: with 2 blocks held, a delta
  // at index 4 grew the vector to 5, and this brings it back to 2.
  blocks.resize(change.block_count);
}

// A payload with no stream belongs to the main conversation.
PendingEvent main_stream(EventPayload payload) { return PendingEvent{.payload = std::move(payload)}; }

// Whether claude marked the user event `isReplay`.
bool is_replay(const claude::UserEvent& user) {
  // Only a present JSON true counts; a missing key, a non-boolean or false all read as not
  // replayed.
  const nlohmann::json* replay = support::json::member(user.extra, "isReplay");
  return replay != nullptr && replay->is_boolean() && replay->get<bool>();
}

}  // namespace

// A default tracker takes the two kept fields, then replaces this one, so every other field
// returns to its default without being listed.
void Tracker::reset() {
  Tracker fresh;
  fresh.last_session_init = std::move(last_session_init);
  fresh.tool_names = std::move(tool_names);
  *this = std::move(fresh);
}

std::vector<PendingEvent> Tracker::track_event(const claude::Event& event) {
  // Records into a throwaway undo, for callers that never roll back.
  TrackerUndo discarded;
  return track_event(event, discarded);
}

std::vector<PendingEvent> Tracker::track_event(const claude::Event& event, TrackerUndo& undo) {
  std::vector<PendingEvent> out;
  // The three flags are saved before any branch runs, so undo can restore them without knowing
  // which branch ran.
  undo.notice = notice;
  undo.compacting = compacting;
  undo.turn_active = turn_active;

  if (const auto* envelope = std::get_if<claude::StreamEventEnvelope>(&event)) {
    notice.reset();
    turn_active = true;
    // The key and whether the stream existed are taken before operator[] below creates the entry;
    // undo erases it again when existed is false.
    auto& change = undo.stream.emplace();
    change.key = envelope->parent_tool_use_id;
    change.existed = streams.contains(change.key);
    StreamState& state = streams[envelope->parent_tool_use_id];
    change.block_count = state.blocks.size();
    const claude::StreamEvent& step = envelope->event;
    if (const auto* start = std::get_if<claude::MessageStartEvent>(&step)) {
      change.change = TrackerUndo::Stream::Change::whole;
      // message_start restarts the stream: the old state moves whole into the undo, and the fresh
      // state takes only the new id and model, so earlier blocks vanish.
      change.whole = std::exchange(state, StreamState{});
      state.message_id = start->message.id;
      state.model = start->message.model;
    } else if (const auto* block_start = std::get_if<claude::ContentBlockStart>(&step)) {
      // block_at gives null past the bound; the change then stays none, and undo only resizes to a
      // count that was never exceeded.
      if (OpenBlock* block = block_at(state, block_start->index)) {
        change.change = TrackerUndo::Stream::Change::block_replaced;
        change.index = block_start->index;
        // exchange hands the old block, often a padded empty one, to the undo and puts the freshly
        // opened block in its place.
        change.block = std::exchange(*block, open_block(block_start->content_block));
      }
    } else if (const auto* delta = std::get_if<claude::ContentBlockDelta>(&step)) {
      if (OpenBlock* block = block_at(state, delta->index)) {
        change.change = TrackerUndo::Stream::Change::appended;
        change.index = delta->index;
        // Sizes taken before the append are all undo needs; it truncates back rather than storing
        // any streamed text.
        change.text_size = block->text.size();
        change.partial_json_size = block->partial_json.size();
        append_delta(*block, delta->delta);
      }
    }
    // Stream events emit nothing; they only build the live state that snapshot shows.
    return out;
  }

  if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    notice.reset();
    turn_active = true;
    auto& change = undo.stream.emplace();
    change.key = assistant->parent_tool_use_id;
    // The finished message supersedes its streamed partial, so the stream entry moves whole into
    // the undo; with no entry, existed stays false and undo's erase changes nothing.
    if (auto erased = streams.extract(assistant->parent_tool_use_id)) {
      change.existed = true;
      change.change = TrackerUndo::Stream::Change::whole;
      change.whole = std::move(erased.mapped());
    }
    const claude::AssistantMessage& message = assistant->message;
    // Only events with a uuid are indexed, so that a later model fallback can map uuids to message
    // ids.
    if (assistant->uuid) undo.message_id = set_entry(message_ids, *assistant->uuid, message.id);
    for (const auto& block : message.content) {
      if (const auto* tool_use = std::get_if<claude::ToolUseBlock>(&block)) {
        // Later tool results carry only the id, so each tool use's name is remembered. Every set
        // is recorded in order, so undo can replay them backwards.
        undo.tool_names.push_back(set_entry(tool_names, tool_use->id, tool_use->name));
      }
    }
    nlohmann::json content = support::json::encode_value(message.content);
    // When api_error_payload yields a payload, it is emitted in place of the assistant message.
    if (auto error = api_error_payload(assistant->is_api_error_message.value_or(false),
                                       assistant->error, content)) {
      out.push_back(PendingEvent{.stream = assistant->parent_tool_use_id,
                                 .payload = std::move(*error)});
    } else {
      out.push_back(PendingEvent{
          .stream = assistant->parent_tool_use_id,
          .payload = EventPayload::AssistantMessage{.message_id = message.id,
                                                    .model = message.model,
                                                    .content = std::move(content),
                                                    .stop_reason = message.stop_reason}});
    }
    return out;
  }

  if (const auto* user = std::get_if<claude::UserEvent>(&event)) {
    notice.reset();
    // A replayed message is claude's echo of something already done, such as
    // the model switch it ran between turns; it shows no turn, and taking it
    // for one would keep an idle session busy until its next turn ends.
    if (!is_replay(*user)) turn_active = true;
    // Tool results in the user's content are named from tool_names; the user event changes no
    // stored state besides the notice and the turn flag.
    return user_event_payloads(*user, tool_names);
  }

  if (const auto* tool_result = std::get_if<claude::ToolResultEvent>(&event)) {
    notice.reset();
    // A standalone tool result carries its own name and output, so no state is read.
    return tool_result_event_payloads(*tool_result);
  }

  if (const auto* result = std::get_if<claude::ResultEvent>(&event)) {
    notice.reset();
    // A result ends the turn: every stream and the turn's uuid map move whole into the undo, which
    // costs nothing however large they are.
    undo.streams = std::exchange(streams, {});
    undo.message_ids = std::exchange(message_ids, {});
    compacting = false;
    turn_active = false;
    EventPayload::TurnCompleted completed{.subtype = result->subtype,
                                          .is_error = result->is_error,
                                          .cost_usd = result->total_cost_usd,
                                          .duration_ms = result->duration_ms};
    if (result->usage) completed.usage = support::json::encode_value(*result->usage);
    out.push_back(main_stream(std::move(completed)));
    return out;
  }

  if (const auto* system = std::get_if<claude::SystemEvent>(&event)) {
    if (const auto* init = std::get_if<claude::SystemInit>(system)) {
      EventPayload::SessionInit payload{.claude_session_id = init->session_id,
                                        .model = init->model,
                                        .cwd = init->cwd,
                                        .tools = init->tools};
      // An init equal to the last one returned emits nothing and records no undo; because reset
      // keeps last_session_init, a restarted agent that repeats its init adds nothing.
      if (last_session_init && *last_session_init == payload) return out;
      // The undo wraps the prior optional in another optional, which tells "unchanged" apart from
      // "was none".
      undo.last_session_init = std::exchange(last_session_init, payload);
      out.push_back(main_stream(std::move(payload)));
    } else if (const auto* status = std::get_if<claude::SystemStatus>(system)) {
      // Any other status leaves compacting as it was; only a compact boundary, a result or reset
      // clears it.
      if (status->status == "compacting") compacting = true;
    } else if (std::holds_alternative<claude::CompactBoundary>(*system)) {
      compacting = false;
    } else if (const auto* started = std::get_if<claude::TaskStarted>(system)) {
      out.push_back(main_stream(task_started_payload(*started)));
    } else if (const auto* updated = std::get_if<claude::TaskUpdated>(system)) {
      out.push_back(main_stream(task_updated_payload(*updated)));
    } else if (const auto* progress = std::get_if<claude::TaskProgress>(system)) {
      // Progress only updates live state for snapshot; nothing is emitted.
      undo.task_progress = set_entry(task_progress, progress->task_id, task_progress_entry(*progress));
    } else if (const auto* notification = std::get_if<claude::TaskNotification>(system)) {
      // A notification drops the task's progress entry. For a task never seen, the entry holds
      // none, and undo leaves the task absent.
      undo.task_progress = erase_entry(task_progress, notification->task_id);
      out.push_back(main_stream(task_notification_payload(*notification)));
    } else if (const auto* changed = std::get_if<claude::BackgroundTasksChanged>(system)) {
      // The list is replaced whole, never merged, and the old list moves into the undo.
      undo.background_tasks = std::exchange(background_tasks, {});
      for (const auto& task : changed->tasks) background_tasks.push_back(background_task_entry(task));
    } else if (const auto* retry = std::get_if<claude::ApiRetry>(system)) {
      // A notice is state only: snapshot shows it, and the next conversational event clears it.
      notice = retry_notice(*retry);
    } else if (const auto* agent_notice = std::get_if<claude::AgentNotice>(system)) {
      notice = *agent_notice;
    } else if (const auto* error = std::get_if<claude::AgentErrorEvent>(system)) {
      out.push_back(main_stream(EventPayload::AgentError{.message = error->message,
                                                         .detail = error->detail,
                                                         .kind = error->kind,
                                                         .http_status = error->http_status}));
    } else if (const auto* fallback = std::get_if<claude::ModelRefusalFallback>(system)) {
      std::vector<std::string> retracted;
      // Only uuids recorded this turn map to message ids; others are skipped, so retracted may be
      // shorter than the list given, or empty.
      for (const auto& uuid : fallback->retracted_message_uuids) {
        if (const auto found = message_ids.find(uuid); found != message_ids.end()) {
          retracted.push_back(found->second);
        }
      }
      out.push_back(main_stream(EventPayload::ModelFallback{
          .from = fallback->original_model,
          .to = fallback->fallback_model,
          .scope = fallback->scope.value_or("session"),
          .reason = fallback->api_refusal_category,
          .explanation = fallback->api_refusal_explanation,
          .retracted = std::move(retracted)}));
    }
    return out;
  }

  if (const auto* control = std::get_if<claude::ControlRequestEvent>(&event)) {
    if (const auto* can_use = std::get_if<claude::CanUseTool>(&control->request)) {
      // A permission request may name its tool before any assistant event does, so its id is
      // mapped to the name now; a request without an id maps nothing.
      if (can_use->tool_use_id) {
        undo.tool_names.push_back(set_entry(tool_names, *can_use->tool_use_id, can_use->tool_name));
      }
      out.push_back(main_stream(EventPayload::ApprovalRequested{
          .request_id = control->request_id,
          .tool_name = can_use->tool_name,
          .tool_use_id = can_use->tool_use_id,
          .agent_id = can_use->agent_id,
          .input = ask_user_question(can_use->tool_name, can_use->input),
          .display_name = can_use->display_name,
          .description = can_use->description,
          .permission_suggestions = can_use->permission_suggestions,
          .requires_user_interaction = can_use->requires_user_interaction}));
    }
    return out;
  }

  // Control responses and cancels, rate limits, command lifecycles and lines
  // of no known kind record nothing.
  return out;
}

// Flags come back first and unconditionally. tool_names is walked backwards, so a key set twice
// ends with its value from before the first set.
void Tracker::undo(TrackerUndo&& undo) {
  notice = std::move(undo.notice);
  compacting = undo.compacting;
  turn_active = undo.turn_active;
  if (undo.streams) streams = std::move(*undo.streams);
  if (undo.stream) restore_stream(streams, std::move(*undo.stream));
  if (undo.message_ids) message_ids = std::move(*undo.message_ids);
  if (undo.message_id) restore_entry(message_ids, std::move(*undo.message_id));
  for (auto entry = undo.tool_names.rbegin(); entry != undo.tool_names.rend(); ++entry) {
    restore_entry(tool_names, std::move(*entry));
  }
  if (undo.task_progress) restore_entry(task_progress, std::move(*undo.task_progress));
  if (undo.background_tasks) background_tasks = std::move(*undo.background_tasks);
  // The inner optional is assigned as it is, so a none that was held before returns to none.
  if (undo.last_session_init) last_session_init = std::move(*undo.last_session_init);
}

// Streams come out in map order, so the main conversation, keyed by none, is first, then the
// streams by id; task progress likewise comes out by task id. Blocks are copied, not moved, since
// streaming goes on.
SessionSnapshot Tracker::snapshot() const {
  SessionSnapshot snapshot;
  snapshot.streams.reserve(streams.size());
  for (const auto& [stream, state] : streams) {
    snapshot.streams.push_back(StreamSnapshot{.stream = stream,
                                              .message_id = state.message_id,
                                              .model = state.model,
                                              .blocks = state.blocks});
  }
  snapshot.compacting = compacting;
  snapshot.notice = notice;
  snapshot.background_tasks = background_tasks;
  snapshot.task_progress.reserve(task_progress.size());
  for (const auto& [task_id, entry] : task_progress) snapshot.task_progress.push_back(entry);
  return snapshot;
}

}  // namespace session_log::import
