#pragma once
// The wire form of a session's event stream: each frame one server-sent
// event of "event:" and a single "data:" line of compact JSON (with an "id:"
// line first on `log` frames alone, so a browser resumes by log seq), ended
// by an empty line; and the data of each kind of frame.
//
// The objects this stream defines itself (`cursor`, `turn`, `title`,
// `reset`) list their keys in byte order. A value that cannot be written
// becomes the data `null`: the frame still goes out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/event.hpp"

namespace claude {
struct Event;
}
namespace session_log::import {
struct SessionSnapshot;
}
namespace session_engine::harness {
struct PendingApproval;
}

namespace darezazivuv::api {

// The comment written after a stretch of silence; no frame.
inline constexpr std::string_view kKeepAlive = ":\n\n";

// Appends one frame `event` carrying `data`, with "id: {id}" when given.
void append_frame(std::string& out, std::string_view event, std::string_view data,
                  std::optional<std::int64_t> id = std::nullopt);

// Appends the `log` frame of `event`.
void append_log_frame(std::string& out, const session_log::LogEvent& event);

// Where the stream starts, and in window mode the page it opens on.
struct CursorPage {
  bool has_more = false;
};
std::string cursor_data(std::int64_t head, std::int64_t window_start,
                        std::optional<CursorPage> page);
std::string turn_data(bool active, bool compacting, bool reimporting);
std::string title_data(std::string_view title);
std::string reset_data(std::int64_t generation_start);
std::string refs_data(std::span<const session_log::LogEvent> refs);
std::string approvals_data(std::span<const session_engine::harness::PendingApproval> approvals);
std::string snapshot_data(const session_log::import::SessionSnapshot& snapshot);
// The agent's event in claude's stream form; "null" when it has none.
std::string delta_data(const claude::Event& event);

}  // namespace darezazivuv::api
