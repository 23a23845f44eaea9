#pragma once
// Codex items turned into Claude-shaped events: a completed item becomes an
// assistant message (text, thinking or tool_use) and, for a tool, a user
// event with its tool_result; commands still running when their turn ended
// are tracked as background tasks until they finish or are stopped.
//
// An item id moves through the transcoder thus: a tool item's start puts it
// in `open_tool_uses` (a command also in `running_commands`); its completion
// takes it out of both and gives one result; a turn end moves the running
// commands to `background_tasks`; a background command's completion gives a
// background-tasks event and then its result, unless an interrupted turn
// already answered it; a stopped command's completion gives nothing.

#include <string>
#include <string_view>
#include <utility>

#include "session-engine/transcode/transcoder.hpp"

namespace session_engine::transcode {

// The events of a completed item (the `item` of `item/completed`).
Events transcode_item(CodexTranscoder& transcoder, const json& item);

// The tool_use event of a tool item that starts (none when it was already
// announced); records a command in `running_commands`.
Events transcode_tool_item(CodexTranscoder& transcoder, const json& item);

// {"message": {"content", "id", "model": the model in force, "role":
// "assistant"}, "session_id", "type": "assistant"}
json assistant_event(const CodexTranscoder& transcoder, json message_id, json content);

// The result text of a tool item and whether it reports a failure.
std::pair<std::string, bool> command_output(std::string_view item_type, const json& item);

// The command text of a command item or approval: the first action's
// `command`, else `command`, else "".
std::string command_actions(const json& item);

// The `text` strings of an array's elements joined with "\n"; "" otherwise.
std::string content_items_text(const json& value);

// The "background_tasks_changed" event listing every background task.
json background_tasks_changed(const CodexTranscoder& transcoder);

// Forgets background command `item_id` because the client asked to stop it,
// and gives the updated list; nothing when it is not a background task.
std::optional<json> stop_background_task(CodexTranscoder& transcoder, const std::string& item_id);

}  // namespace session_engine::transcode
