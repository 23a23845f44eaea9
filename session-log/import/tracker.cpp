#include "session-log/import/tracker.hpp"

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
  const std::size_t held = state.blocks.size();
  if (index >= held) {
    if (index >= kMaxStreamBlocks) {
      kTrackerLog.debug("ignoring a stream block index past the most blocks a stream holds",
                        {{"index", index}, {"blocks", held}});
      return nullptr;
    }
    state.blocks.resize(std::size_t{index} + 1);
  }
  return &state.blocks[index];
}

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

void append_delta(OpenBlock& block, const claude::ContentDelta& delta) {
  if (const auto* text = std::get_if<claude::TextDelta>(&delta)) {
    block.text += text->text;
  } else if (const auto* thinking = std::get_if<claude::ThinkingDelta>(&delta)) {
    block.text += thinking->thinking;
  } else if (const auto* json = std::get_if<claude::InputJsonDelta>(&delta)) {
    block.partial_json += json->partial_json;
  }
}

PendingEvent main_stream(EventPayload payload) { return PendingEvent{.payload = std::move(payload)}; }

}  // namespace

void Tracker::reset() {
  Tracker fresh;
  fresh.last_session_init = std::move(last_session_init);
  fresh.tool_names = std::move(tool_names);
  *this = std::move(fresh);
}

std::vector<PendingEvent> Tracker::track_event(const claude::Event& event) {
  std::vector<PendingEvent> out;

  if (const auto* envelope = std::get_if<claude::StreamEventEnvelope>(&event)) {
    notice.reset();
    turn_active = true;
    StreamState& state = streams[envelope->parent_tool_use_id];
    const claude::StreamEvent& step = envelope->event;
    if (const auto* start = std::get_if<claude::MessageStartEvent>(&step)) {
      state.message_id = start->message.id;
      state.model = start->message.model;
      state.blocks.clear();
    } else if (const auto* block_start = std::get_if<claude::ContentBlockStart>(&step)) {
      if (OpenBlock* block = block_at(state, block_start->index)) {
        *block = open_block(block_start->content_block);
      }
    } else if (const auto* delta = std::get_if<claude::ContentBlockDelta>(&step)) {
      if (OpenBlock* block = block_at(state, delta->index)) append_delta(*block, delta->delta);
    }
    return out;
  }

  if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    notice.reset();
    turn_active = true;
    streams.erase(assistant->parent_tool_use_id);
    const claude::AssistantMessage& message = assistant->message;
    if (assistant->uuid) message_ids[*assistant->uuid] = message.id;
    for (const auto& block : message.content) {
      if (const auto* tool_use = std::get_if<claude::ToolUseBlock>(&block)) {
        tool_names[tool_use->id] = tool_use->name;
      }
    }
    nlohmann::json content = support::json::encode_value(message.content);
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
    turn_active = true;
    return user_event_payloads(*user, tool_names);
  }

  if (const auto* tool_result = std::get_if<claude::ToolResultEvent>(&event)) {
    notice.reset();
    return tool_result_event_payloads(*tool_result);
  }

  if (const auto* result = std::get_if<claude::ResultEvent>(&event)) {
    notice.reset();
    streams.clear();
    message_ids.clear();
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
      if (last_session_init && *last_session_init == payload) return out;
      last_session_init = payload;
      out.push_back(main_stream(std::move(payload)));
    } else if (const auto* status = std::get_if<claude::SystemStatus>(system)) {
      if (status->status == "compacting") compacting = true;
    } else if (std::holds_alternative<claude::CompactBoundary>(*system)) {
      compacting = false;
    } else if (const auto* started = std::get_if<claude::TaskStarted>(system)) {
      out.push_back(main_stream(task_started_payload(*started)));
    } else if (const auto* updated = std::get_if<claude::TaskUpdated>(system)) {
      out.push_back(main_stream(task_updated_payload(*updated)));
    } else if (const auto* progress = std::get_if<claude::TaskProgress>(system)) {
      task_progress[progress->task_id] = task_progress_entry(*progress);
    } else if (const auto* notification = std::get_if<claude::TaskNotification>(system)) {
      task_progress.erase(notification->task_id);
      out.push_back(main_stream(task_notification_payload(*notification)));
    } else if (const auto* changed = std::get_if<claude::BackgroundTasksChanged>(system)) {
      background_tasks.clear();
      for (const auto& task : changed->tasks) background_tasks.push_back(background_task_entry(task));
    } else if (const auto* retry = std::get_if<claude::ApiRetry>(system)) {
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
      if (can_use->tool_use_id) tool_names[*can_use->tool_use_id] = can_use->tool_name;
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
