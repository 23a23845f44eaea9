/*
 * Builds the text of server-sent event frames and the JSON data each kind of frame carries. The
 * small objects are written by hand with the support JSON writer so their keys come out in the
 * fixed order the stream promises, while log events, approvals, snapshots and agent events go
 * through their own encoders. The Describe specialisation gives json::encode the field names and
 * order for a pending approval.
 */
#include "darezazivuv/api/event_frames.hpp"

#include "claude-agent-sdk/encode.hpp"
#include "session-engine/harness/approvals.hpp"
#include "session-log/event_writer.hpp"
#include "session-log/import/snapshot.hpp"
#include "support/json/record_encode.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// An approval as the stream shows it: the request's fields in this order,
// an absent optional left out.
template <>
struct Describe<session_engine::harness::PendingApproval> {
  using T = session_engine::harness::PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static constexpr auto fields = std::tuple{
      field("request_id", &T::request_id),
      field("tool_name", &T::tool_name),
      field("tool_use_id", &T::tool_use_id),
      field("agent_id", &T::agent_id),
      field("input", &T::input),
      field("display_name", &T::display_name),
      field("description", &T::description),
      field("permission_suggestions", &T::permission_suggestions),
      field("requires_user_interaction", &T::requires_user_interaction),
  };
};

}  // namespace support::json

namespace darezazivuv::api {

namespace json = support::json;

// The id line comes first so a browser records it as the resume point; data is appended as is, so
// a newline inside it would split the frame.
void append_frame(std::string& out, std::string_view event, std::string_view data,
                  std::optional<std::int64_t> id) {
  if (id) {
    out += "id: ";
    json::append_signed(out, *id);
    out += '\n';
  }
  out += "event: ";
  out += event;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

// Always carries the event's seq as id, which is what makes log frames the resume points.
void append_log_frame(std::string& out, const session_log::LogEvent& event) {
  out += "id: ";
  json::append_signed(out, event.seq);
  out += "\nevent: log\ndata: ";
  session_log::write_event(out, event);
  out += "\n\n";
}

// Keys go in byte order, and page_start repeats window_start. Example: head 42 and window_start 10
// with a page give {"has_more":false,"head":42,"page_start":10,"window_start":10}; without a page
// only head and window_start appear.
std::string cursor_data(std::int64_t head, std::int64_t window_start,
                        std::optional<CursorPage> page) {
  std::string out = "{";
  if (page) {
    out += page->has_more ? R"("has_more":true,)" : R"("has_more":false,)";
  }
  json::append_key(out, "head");
  json::append_signed(out, head);
  if (page) {
    out += ',';
    json::append_key(out, "page_start");
    json::append_signed(out, window_start);
  }
  out += ',';
  json::append_key(out, "window_start");
  json::append_signed(out, window_start);
  out += '}';
  return out;
}

// Example: an active turn that is not compacting gives
// {"active":true,"compacting":false,"reimporting":false}.
std::string turn_data(bool active, bool compacting, bool reimporting) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  return std::string(R"({"active":)") + flag(active) + R"(,"compacting":)" + flag(compacting) +
         R"(,"reimporting":)" + flag(reimporting) + "}";
}

std::string title_data(std::string_view title) {
  std::string out = R"({"title":)";
  json::append_string(out, title);
  out += '}';
  return out;
}

std::string reset_data(std::int64_t generation_start) {
  std::string out = R"({"generation_start":)";
  json::append_signed(out, generation_start);
  out += '}';
  return out;
}

std::string refs_data(std::span<const session_log::LogEvent> refs) {
  std::string out;
  session_log::write_events(out, refs);
  return out;
}

// A comma goes before each element but the first, which is spotted by the output holding more than
// the opening bracket; no approvals gives [].
std::string approvals_data(std::span<const session_engine::harness::PendingApproval> approvals) {
  std::string out = "[";
  for (const auto& approval : approvals) {
    if (out.size() > 1) out += ',';
    json::encode(out, approval);
  }
  out += ']';
  return out;
}

std::string snapshot_data(const session_log::import::SessionSnapshot& snapshot) {
  return json::encode(snapshot);
}

std::string delta_data(const claude::Event& event) {
  auto written = claude::write_event(event);
  // A failed write still yields the literal null, so the frame is sent anyway.
  if (!written) return "null";
  return std::move(written).value();
}

}  // namespace darezazivuv::api
