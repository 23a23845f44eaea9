#include "codex-agent-sdk/client.hpp"
#include "support/deadline.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "support/one_shot.hpp"
#include "codex-agent-sdk/pending.hpp"
#include "support/async_mutex.hpp"
#include "support/json/writer.hpp"

namespace codex {

namespace asio = boost::asio;
using nlohmann::json;
using support::Result;

namespace detail {

struct ClientState {
  explicit ClientState(asio::posix::stream_descriptor pipe) : stdin_pipe(std::move(pipe)) {}

  asio::posix::stream_descriptor stdin_pipe;  // written only while `writer` is held
  support::AsyncMutex writer;
  PendingRequests pending;
  std::atomic<std::int64_t> next_id{1};
};

}  // namespace detail

namespace {

using WriteDone = support::OneShot<Result<void>>;

// How long a request whose line could not be written waits to learn whether
// codex has exited.
constexpr std::chrono::milliseconds kExitGrace{2000};

// Writes `line` whole while holding the writer lock, whatever happens to the
// task that asked for it: that task may give up waiting, the line still goes
// out complete, and only then is the lock released.
asio::awaitable<void> write_line(std::shared_ptr<detail::ClientState> state,
                                 support::AsyncMutex::Guard guard, std::string line,
                                 std::shared_ptr<WriteDone> done) {
  boost::system::error_code ec;
  co_await asio::async_write(state->stdin_pipe, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  guard.unlock();
  if (ec) {
    done->set(
        support::failure(support::Error(ec.message()).context("failed to write to codex stdin")));
  } else {
    done->set(support::success());
  }
}

// Removes a request's entry on every way out of `request`, the caller giving
// up included.
struct EntryRemover {
  detail::ClientState& state;
  std::int64_t id;
  ~EntryRemover() { state.pending.remove(id); }
};

}  // namespace

AppServerClient::AppServerClient(asio::posix::stream_descriptor stdin_pipe)
    : state_(std::make_shared<detail::ClientState>(std::move(stdin_pipe))) {}

PendingRequests& AppServerClient::pending() const { return state_->pending; }

std::size_t AppServerClient::pending_count() const { return state_->pending.size(); }

asio::awaitable<Result<void>> AppServerClient::send_message(const json& message) const {
  // Our writer never fails on a value held in memory (text that is not UTF-8
  // goes out as U+FFFD), so there is no serialization error to report.
  std::string line;
  support::json::write(line, message);
  line.push_back('\n');

  // Held by the frame: the client this was called on may go while it waits.
  auto state = state_;
  auto guard = co_await state->writer.lock();
  auto done = std::make_shared<WriteDone>();
  // Not tied to the caller's cancellation: see `write_line`.
  asio::co_spawn(state->stdin_pipe.get_executor(),
                 write_line(state, std::move(guard), std::move(line), done), asio::detached);
  auto outcome = co_await done->wait();
  if (!outcome) co_return support::failure("failed to write to codex stdin");
  co_return std::move(*outcome);
}

asio::awaitable<Result<json>> AppServerClient::request(std::string method, json params) const {
  auto state = state_;  // see `send_message`
  const std::int64_t id = state->next_id.fetch_add(1);
  auto slot = state->pending.insert(id);
  // The read loop has ended: no reply can come, so do not wait for one.
  if (!slot) co_return support::failure("codex exited before responding to " + method);
  EntryRemover remover{*state, id};

  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  auto written = co_await send_message(message);
  if (!written) {
    // A write fails like this mostly because codex is exiting; its read loop
    // then ends within moments. Say so, as a request that was already
    // waiting would, rather than report whichever of the two was seen first.
    auto ended = co_await support::within(kExitGrace, slot->wait());
    if (ended && !*ended) co_return support::failure("codex exited before responding to " + method);
    co_return support::failure(std::move(written).error());
  }

  auto reply = co_await slot->wait();
  if (!reply) co_return support::failure("codex exited before responding to " + method);
  co_return std::move(*reply);
}

asio::awaitable<Result<void>> AppServerClient::respond(json id, json result) const {
  json message = json::object();
  message["id"] = std::move(id);
  message["jsonrpc"] = "2.0";
  message["result"] = std::move(result);
  co_return co_await send_message(message);
}

asio::awaitable<Result<void>> AppServerClient::respond_error(json id, std::int64_t code,
                                                             std::string text) const {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::move(text);
  json message = json::object();
  message["error"] = std::move(error);
  message["id"] = std::move(id);
  message["jsonrpc"] = "2.0";
  co_return co_await send_message(message);
}

}  // namespace codex
