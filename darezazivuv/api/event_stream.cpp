/*
 * Turns one attach to a session into a server-sent event body that replays a starting state and
 * then follows the session live. EventStream passes through phases: opening writes cursor, refs
 * and approvals; backlog replays stored log events in batches capped by batch_bytes; live polls
 * the shutdown, log, delta, title, generation and reimporting sources, otherwise waiting on all of
 * them plus a keep-alive timer; ended finishes the body. last_sent_ holds the highest log seq
 * written, so deltas wait until their log event is out.
 */
#include "darezazivuv/api/event_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <string>
#include <utility>

#include "darezazivuv/api/event_frames.hpp"
#include "support/log.hpp"

namespace darezazivuv::api {

namespace {

namespace asio = boost::asio;
using session_engine::harness::LiveUpdate;
using Clock = std::chrono::steady_clock;

constinit support::log::Logger kStreamLog("darezazivuv::api::events");

class EventStream final : public tunnel::ResponseBody {
 public:
  EventStream(AttachStart start, StreamLimits limits)
      : s_(std::move(start)), limits_(limits), last_write_(Clock::now()) {}

  // Each call returns one frame holding a batch of text, and the first may hold both the opening
  // and part of the backlog. Live, it polls until the batch reaches batch_bytes or nothing is
  // ready, and waits only when it has nothing to send; a timed-out wait sends the keep-alive
  // comment.
  asio::awaitable<support::Result<std::optional<tunnel::BodyFrame>>> next() override {
    std::string out;
    if (phase_ == Phase::opening) open(out);
    if (phase_ == Phase::backlog) send_backlog(out);
    while (phase_ == Phase::live && out.empty()) {
      while (phase_ == Phase::live && out.size() < limits_.batch_bytes && poll(out)) {
      }
      if (!out.empty() || phase_ != Phase::live) break;
      try {
        auto waiting = wait();
        if (co_await std::move(waiting)) out = kKeepAlive;
      } catch (const boost::system::system_error& error) {
        // The server gave up on the connection (it closes every stream when
        // it stops): the stream goes with it, unlogged, as for a client gone.
        co_return support::failure(std::string("event stream cancelled: ") + error.what());
      }
    }
    if (out.empty()) co_return std::nullopt;
    // The keep-alive interval counts from the last frame of any kind.
    last_write_ = Clock::now();
    co_return tunnel::BodyFrame{tunnel::DataFrame{std::move(out)}};
  }

 private:
  enum class Phase { opening, backlog, live, ended };

  // Cursor, refs and approvals; nothing at all once shutdown has begun.
  void open(std::string& out) {
    // borrow_and_update marks the current shutdown value as seen, so poll's take_watch reports
    // only a later change.
    if (s_.shutdown.borrow_and_update()) {
      phase_ = Phase::ended;
      return;
    }
    std::optional<CursorPage> page;
    if (s_.page) page = CursorPage{s_.page->has_more};
    append_frame(out, "cursor", cursor_data(s_.head, s_.window_start, page));
    if (s_.page) append_frame(out, "refs", refs_data(s_.page->refs));
    append_frame(out, "approvals", approvals_data(s_.approvals));
    // In window mode the page's head is the starting point, so live log events at or below it are
    // skipped; without a page it starts at 0.
    last_sent_ = s_.page ? s_.page->head : 0;
    phase_ = Phase::backlog;
  }

  // The backlog a batch at a time, then the snapshot and the turn.
  void send_backlog(std::string& out) {
    while (next_backlog_ < s_.backlog.size()) {
      // Returns with the batch full; next_backlog_ keeps the place for the following call.
      if (out.size() >= limits_.batch_bytes) return;
      if (s_.shutdown.borrow()) {
        phase_ = Phase::ended;
        return;
      }
      const auto& event = s_.backlog[next_backlog_++];
      last_sent_ = std::max(last_sent_, event.seq);
      append_log_frame(out, event);
    }
    // Frees the replayed events once all have been written.
    s_.backlog = {};
    append_frame(out, "snapshot", snapshot_data(s_.snapshot));
    append_frame(out, "turn",
                 turn_data(s_.active, s_.snapshot.compacting, s_.reimporting.borrow_and_update()));
    phase_ = Phase::live;
  }

  void end() {
    phase_ = Phase::ended;
    kStreamLog.info("sse stream ended",
                    {{"session_id", s_.session_id.to_string()}, {"last_seq", last_sent_}});
  }

  // A stash left by a wait is handed out before the channel is read again, so what woke the wait
  // is not lost.
  support::Received<session_log::SharedEvent> take_log() {
    if (log_stash_) return *std::exchange(log_stash_, std::nullopt);
    return s_.log.try_recv();
  }
  support::Received<LiveUpdate> take_delta() {
    if (delta_stash_) return *std::exchange(delta_stash_, std::nullopt);
    return s_.deltas.try_recv();
  }
  support::Received<session_log::TitleChange> take_title() {
    if (title_stash_) return *std::exchange(title_stash_, std::nullopt);
    return s_.titles.try_recv();
  }
  // `changed` when the watch changed since it was last looked at (the change
  // then counts as seen), else `closed` when its sender is gone, else none.
  template <class T>
  static std::optional<support::WatchStatus> take_watch(
      support::WatchReceiver<T>& watch, std::optional<support::WatchStatus>& stash) {
    if (stash) return std::exchange(stash, std::nullopt);
    if (watch.has_changed()) {
      watch.borrow_and_update();
      return support::WatchStatus::changed;
    }
    if (watch.is_closed()) return support::WatchStatus::closed;
    return std::nullopt;
  }

  void write_delta(std::string& out, const LiveUpdate& delta) {
    append_frame(out, "delta", delta_data(delta.event));
  }

  // Handles the first ready source in priority order; false when none is.
  bool poll(std::string& out) {
    // The shutdown flag changed, or its sender is gone: either ends it.
    if (take_watch(s_.shutdown, shutdown_stash_)) {
      end();
      return true;
    }

    // Before a log event is written, every delta already published is drained into held_; held
    // deltas with last_seq below the event go before it, those up to its seq after it. Example:
    // held deltas at 4 and 5 with log event 5 write delta 4, event 5, then delta 5.
    auto log = take_log();
    if (!log.is_empty()) {
      if (!log.has_value()) {
        end();  // fell behind the log, or the log closed
        return true;
      }
      const auto& event = **log;
      // An event the page already covered is dropped but still counts as progress for the poll
      // loop.
      if (event.seq <= last_sent_) return true;
      // Deltas already published came before this event: line them up first.
      for (;;) {
        auto delta = take_delta();
        if (delta.is_empty()) break;
        if (delta.is_closed()) {
          // A closed delta channel is kept for the delta branch below, which ends the stream.
          delta_stash_ = std::move(delta);
          break;
        }
        // A lagged receiver skips the lost deltas and keeps draining.
        if (delta.is_lagged()) continue;
        // hold ended the stream; returning true lets next see the ended phase.
        if (!hold(std::move(*delta))) return true;
      }
      while (!held_.empty() && held_.front().last_seq < event.seq) {
        write_delta(out, held_.front());
        held_.pop_front();
      }
      last_sent_ = event.seq;
      append_log_frame(out, event);
      while (!held_.empty() && held_.front().last_seq <= last_sent_) {
        write_delta(out, held_.front());
        held_.pop_front();
      }
      return true;
    }

    auto delta = take_delta();
    if (!delta.is_empty()) {
      if (delta.is_closed()) {
        end();
      } else if (delta.has_value()) {
        // A delta ahead of last_sent_, or one behind a delta already held, waits in held_ so
        // arrival order is kept.
        if (!held_.empty() || delta->last_seq > last_sent_) {
          hold(std::move(*delta));
        } else {
          write_delta(out, *delta);
        }
      }
      return true;
    }

    auto title = take_title();
    if (!title.is_empty()) {
      if (title.is_closed()) {
        end();
      } else if (title.has_value() && title->session_id == s_.session_id) {
        append_frame(out, "title", title_data(title->title));
      }
      return true;
    }

    if (!generation_gone_) {
      if (auto status = take_watch(s_.generation, generation_stash_)) {
        if (*status == support::WatchStatus::closed) {
          // A closed generation watch is ignored from here on rather than ending the stream.
          generation_gone_ = true;
        } else {
          // A new generation sends reset with its start, then ends the stream.
          append_frame(out, "reset", reset_data(s_.generation.borrow()));
          end();
        }
        return true;
      }
    }

    if (!reimporting_gone_) {
      if (auto status = take_watch(s_.reimporting, reimporting_stash_)) {
        if (*status == support::WatchStatus::closed) {
          reimporting_gone_ = true;
        } else {
          // A reimport change reports a turn with active and compacting both false.
          append_frame(out, "turn", turn_data(false, false, s_.reimporting.borrow()));
        }
        return true;
      }
    }
    return false;
  }

  // Holds `delta` behind the log event it follows; past the cap the stream
  // ends as one that fell behind the log does. False when it ended.
  bool hold(LiveUpdate delta) {
    // Past held_deltas the stream ends instead of holding without bound.
    if (held_.size() >= limits_.held_deltas) {
      end();
      return false;
    }
    held_.push_back(std::move(delta));
    return true;
  }

  // ---- waiting: each wait keeps what it received for the next poll

  asio::awaitable<void> wait_log() { log_stash_ = co_await s_.log.recv(); }
  asio::awaitable<void> wait_delta() { delta_stash_ = co_await s_.deltas.recv(); }
  asio::awaitable<void> wait_title() { title_stash_ = co_await s_.titles.recv(); }
  asio::awaitable<void> wait_shutdown() { shutdown_stash_ = co_await s_.shutdown.changed(); }
  asio::awaitable<void> wait_generation() {
    // Once the sender is gone this branch never completes, so it cannot win the race in wait.
    if (generation_gone_) co_await forever();
    generation_stash_ = co_await s_.generation.changed();
  }
  asio::awaitable<void> wait_reimporting() {
    if (reimporting_gone_) co_await forever();
    reimporting_stash_ = co_await s_.reimporting.changed();
  }
  static asio::awaitable<void> forever() {
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
  asio::awaitable<bool> keep_alive_due() {
    // An absolute deadline from last_write_, so a wait begun late in an interval still fires on
    // time.
    asio::steady_timer timer(co_await asio::this_coro::executor, last_write_ + limits_.keep_alive);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }

  // Until a source is ready (false) or the keep-alive is due (true).
  asio::awaitable<bool> wait() {
    using namespace asio::experimental::awaitable_operators;
    // Awaits all seven together; the first to finish cancels the others, and what it received sits
    // in its stash for the next poll.
    auto waiting = (wait_shutdown() || wait_log() || wait_delta() || wait_title() ||
                    wait_generation() || wait_reimporting() || keep_alive_due());
    auto woken = co_await std::move(waiting);
    // Index 6 is keep_alive_due, the last operand.
    co_return woken.index() == 6;
  }

  AttachStart s_;
  StreamLimits limits_;
  Phase phase_ = Phase::opening;
  // Position of the next backlog event to write, kept across calls.
  std::size_t next_backlog_ = 0;
  std::int64_t last_sent_ = 0;
  // Deltas waiting for their log event, in arrival order.
  std::deque<LiveUpdate> held_;
  Clock::time_point last_write_;

  std::optional<support::Received<session_log::SharedEvent>> log_stash_;
  std::optional<support::Received<LiveUpdate>> delta_stash_;
  std::optional<support::Received<session_log::TitleChange>> title_stash_;
  std::optional<support::WatchStatus> shutdown_stash_;
  std::optional<support::WatchStatus> generation_stash_;
  std::optional<support::WatchStatus> reimporting_stash_;
  // Set once the watch's sender is gone, so neither poll nor wait looks at it again.
  bool generation_gone_ = false;
  bool reimporting_gone_ = false;
};

}  // namespace

std::unique_ptr<tunnel::ResponseBody> event_stream(AttachStart start, StreamLimits limits) {
  return std::make_unique<EventStream>(std::move(start), limits);
}

}  // namespace darezazivuv::api
