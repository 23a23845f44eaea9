/*
 * Writes outgoing messages to claude's standard input as newline-terminated lines, one at a time
 * in queue order, through a single write task on a strand. send queues its line under the mutex,
 * starts the task if none runs, and waits on its own one-slot channel for the line's outcome.
 * After one failed write, every later line gets the same error without being written; close defers
 * closing the pipe to a running task.
 */
#include "claude-agent-sdk/stdin_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/uuid.hpp"

namespace claude {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

constexpr const char* kWriteFailed = "failed to write to claude stdin";

// One line waiting to be written, and where its outcome goes.
struct Line {
  std::string bytes;
  std::shared_ptr<Done> done;
  // Filled by the write task before done is signalled; empty means the line was written in full.
  std::shared_ptr<std::optional<support::Error>> error;
};

}  // namespace

struct StdinWriter::State {
  explicit State(Pipe p) : strand(asio::make_strand(p.get_executor())), pipe(std::move(p)) {}

  asio::strand<asio::any_io_executor> strand;
  Pipe pipe;  // used on `strand` only

  std::mutex mutex;  // guards what follows
  std::deque<Line> queue;
  // Set by the send that starts a task and cleared by that task under the same lock when it finds
  // the queue empty, so at most one task runs.
  bool writing = false;  // a write task runs
  bool close_requested = false;
  std::optional<support::Error> broken;  // set after a failed write
};

namespace {

void close_pipe(StdinWriter::Pipe& pipe) {
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// Writes queued lines until none is left; runs on the state's strand.
asio::awaitable<void> write_lines(std::shared_ptr<StdinWriter::State> state) {
  for (;;) {
    Line line;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->writing = false;
        // Closing here, under the lock, covers a close that arrived while the task ran.
        if (state->close_requested) close_pipe(state->pipe);
        co_return;
      }
      line = std::move(state->queue.front());
      state->queue.pop_front();
      // A broken pipe fails this line without writing it.
      if (state->broken) *line.error = *state->broken;
    }
    if (!*line.error) {
      boost::system::error_code ec;
      std::size_t written = co_await asio::async_write(
          state->pipe, asio::buffer(line.bytes), asio::redirect_error(asio::use_awaitable, ec));
      // A short write with no error code is treated as a broken pipe.
      if (!ec && written != line.bytes.size()) ec = asio::error::broken_pipe;
      if (ec) {
        support::Error error = support::Error(ec.message()).context(kWriteFailed);
        std::lock_guard lock(state->mutex);
        state->broken = error;
        *line.error = std::move(error);
      }
    }
    // Signals the sender whether the line succeeded or failed.
    line.done->try_send(boost::system::error_code());
  }
}

}  // namespace

StdinWriter::StdinWriter(Pipe pipe) : state_(std::make_shared<State>(std::move(pipe))) {}

StdinWriter::~StdinWriter() {
  if (state_) close();
}

asio::awaitable<support::Result<void>> StdinWriter::send(OutgoingMessage message) {
  Line line{write_outgoing(message), nullptr, std::make_shared<std::optional<support::Error>>()};
  line.bytes += '\n';
  auto executor = co_await asio::this_coro::executor;
  line.done = std::make_shared<Done>(executor, 1);
  auto done = line.done;
  auto error = line.error;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->close_requested) {
      co_return support::failure(support::Error("standard input is closed").context(kWriteFailed));
    }
    state_->queue.push_back(std::move(line));
    // exchange returns the old value, so only the send that finds no task running spawns one.
    start = !std::exchange(state_->writing, true);
  }
  if (start) asio::co_spawn(state_->strand, write_lines(state_), asio::detached);
  boost::system::error_code ec;
  co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The caller stopped waiting; the line is still written in full.
    co_return support::failure(support::Error("the wait was cancelled").context(kWriteFailed));
  }
  // The error was set by the write task before done was signalled, so it is read here without the
  // lock.
  if (*error) co_return support::failure(std::move(**error));
  co_return support::success();
}

asio::awaitable<support::Result<void>> StdinWriter::send_user_message(nlohmann::json content) {
  // Named rather than a temporary in the co_await, which GCC 12 mishandles.
  OutgoingMessage message = OutgoingUser{.message = {.content = std::move(content)}};
  co_return co_await send(message);
}

asio::awaitable<support::Result<void>> StdinWriter::interrupt() {
  OutgoingMessage message = interrupt_message();
  co_return co_await send(message);
}

void StdinWriter::close() {
  {
    std::lock_guard lock(state_->mutex);
    // A repeated close returns here; while a task runs, that task closes the pipe once the queue
    // is empty.
    if (std::exchange(state_->close_requested, true) || state_->writing) return;
  }
  // Posted to the strand because the pipe is only used there.
  asio::post(state_->strand, [state = state_] { close_pipe(state->pipe); });
}

OutgoingMessage interrupt_message() {
  // Each interrupt gets a fresh random request id.
  return OutgoingControlRequest{.request_id = support::new_uuid_v4().to_string(),
                                .request = InterruptRequest{}};
}

}  // namespace claude
