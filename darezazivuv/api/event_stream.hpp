#pragma once
// The body of a session's event stream: the opening frames, the backlog, the
// session's in-flight state, then every live log event, agent delta, title
// change, reimport flag and log reset as they come, until the stream ends.
//
// One coroutine per stream pulls frames as the server asks for the next one.
// When nothing is ready it waits on all six live sources and the keep-alive
// timer at once; whichever wakes it, it then looks at every source without
// waiting, in a fixed priority (shutdown, log, deltas, titles, generation,
// reimporting), so a ready log event always goes before a ready delta. A wait
// that completes keeps what it received for that look, so nothing is lost to
// the race. Frames already made are sent together in one write.
//
// Ordering of deltas: each carries the seq of the newest log event its actor
// had appended; a delta stamped above the last sent log seq is held until
// that log event has been sent, and a log event first collects every delta
// already waiting, so a client applies them in the order the actor made them.
//
// Memory stays bounded: the log's broadcast keeps 256 events for a slow
// stream and a stream that falls further behind ends (its client resumes
// with last-event-id); missed deltas and titles are skipped; held deltas are
// capped and a stream that would exceed the cap ends as a lagging one does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "darezazivuv/api/router_state.hpp"
#include "fernhollow-tunnel/router.hpp"
#include "session-engine/harness/approvals.hpp"
#include "session-engine/harness/live_update.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/import/snapshot.hpp"
#include "session-log/session_db.hpp"
#include "support/broadcast.hpp"
#include "support/uuid.hpp"
#include "support/watch.hpp"

namespace darezazivuv::api {

// The page a window attach opens on.
struct AttachPage {
  std::vector<session_log::LogEvent> refs;
  bool has_more = false;
  std::int64_t head = 0;
};

// Everything an attach hands to its stream.
struct AttachStart {
  support::Uuid session_id;
  std::int64_t window_start = 0;  // the backlog's first seq
  std::int64_t head = 0;          // the log's head as read at attach
  std::optional<AttachPage> page;  // window mode only
  std::vector<session_log::LogEvent> backlog;  // ascending seq
  std::vector<session_engine::harness::PendingApproval> approvals;
  session_log::import::SessionSnapshot snapshot;
  bool active = false;  // a turn is in progress
  session_log::EventReceiver log;
  session_log::GenerationReceiver generation;  // its value at attach counts as seen
  support::BroadcastReceiver<session_engine::harness::LiveUpdate> deltas;
  support::WatchReceiver<bool> reimporting;
  support::BroadcastReceiver<session_log::TitleChange> titles;
  ShutdownFlag shutdown;
};

struct StreamLimits {
  // Silence after which a keep-alive comment is written.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
  // Deltas held behind log events not yet sent, before the stream gives up.
  std::size_t held_deltas = 4096;
  // A frame batch stops growing past this many bytes.
  std::size_t batch_bytes = 64 * 1024;
};

// The stream of `start`; every subscription is released with the body.
std::unique_ptr<tunnel::ResponseBody> event_stream(AttachStart start, StreamLimits limits = {});

}  // namespace darezazivuv::api
