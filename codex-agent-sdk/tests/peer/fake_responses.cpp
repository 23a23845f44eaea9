#include "fake_responses.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>
#include <thread>

namespace codex_peer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Each event becomes an "event:" line named by its "type" and a "data:" line with the compact
// JSON, closed by a blank line; `held` counts those blank-line separators. An event without "type"
// throws from `at`.
std::string sse_stream(const std::vector<json>& events) {
  std::string out;
  for (const auto& event : events) {
    out += "event: " + event.at("type").get<std::string>() + "\n";
    out += "data: " + event.dump() + "\n\n";
  }
  return out;
}

// Each item is added and done at once, with the same item at its index, so two items give 1 + 2 +
// 2 + 1 = 6 events. The usage is fixed at 10 input, 0 cached and 5 output tokens.
std::string model_answer(const std::string& response_id, const std::vector<json>& items) {
  std::vector<json> events;
  events.push_back({{"type", "response.created"}, {"response", {{"id", response_id}}}});
  for (std::size_t i = 0; i < items.size(); ++i) {
    events.push_back(
        {{"type", "response.output_item.added"}, {"output_index", i}, {"item", items[i]}});
    events.push_back(
        {{"type", "response.output_item.done"}, {"output_index", i}, {"item", items[i]}});
  }
  events.push_back({{"type", "response.completed"},
                    {"response", {{"id", response_id}, {"usage", usage(10, 0, 5)}}}});
  return sse_stream(events);
}

std::string streamed_model_answer(const std::string& response_id, const std::vector<json>& items,
                                  const json& usage) {
  std::vector<json> events{{{"type", "response.created"}, {"response", {{"id", response_id}}}}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    // The added event carries the item with its content or summary emptied, so the text reaches
    // codex only through the deltas; the done event carries the whole item.
    json added = item;
    if (item["type"] == "message") added["content"] = json::array();
    if (item["type"] == "reasoning") added["summary"] = json::array();
    events.push_back(
        {{"type", "response.output_item.added"}, {"output_index", i}, {"item", added}});
    if (item["type"] == "reasoning") {
      // One part.added and one delta per summary entry, both tagged with that entry's index `s`.
      for (std::size_t s = 0; s < item["summary"].size(); ++s) {
        events.push_back({{"type", "response.reasoning_summary_part.added"},
                          {"item_id", item["id"]},
                          {"output_index", i},
                          {"summary_index", s},
                          {"part", {{"type", "summary_text"}, {"text", ""}}}});
        events.push_back({{"type", "response.reasoning_summary_text.delta"},
                          {"item_id", item["id"]},
                          {"output_index", i},
                          {"summary_index", s},
                          {"delta", item["summary"][s]["text"]}});
      }
    }
    // Only the first content entry's text is sent as a delta; any later entries appear only in the
    // done event.
    if (item["type"] == "message") {
      events.push_back({{"type", "response.output_text.delta"},
                        {"item_id", item["id"]},
                        {"output_index", i},
                        {"content_index", 0},
                        {"delta", item["content"][0]["text"]}});
    }
    events.push_back({{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
  }
  events.push_back(
      {{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", usage}}}});
  return sse_stream(events);
}

// Has no response.completed event, so the body ends with the answer unfinished.
std::string broken_stream(const std::string& response_id) {
  return sse_stream({{{"type", "response.created"}, {"response", {{"id", response_id}}}}});
}

json function_call(const std::string& call_id, const std::string& name, const json& arguments) {
  // The arguments are serialized to a JSON string, and the item id is the call id with an "fc_"
  // prefix.
  return {{"type", "function_call"},
          {"id", "fc_" + call_id},
          {"call_id", call_id},
          {"name", name},
          {"arguments", arguments.dump()},
          {"status", "completed"}};
}

json assistant_message(const std::string& id, const std::string& text) {
  return {
      {"type", "message"},
      {"id", id},
      {"role", "assistant"},
      {"status", "completed"},
      {"content",
       json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
}

json reasoning_item(const std::string& id, const std::string& summary) {
  return {{"type", "reasoning"},
          {"id", id},
          {"summary", json::array({{{"type", "summary_text"}, {"text", summary}}})}};
}

// total_tokens is input plus output; cached tokens count as part of the input and are not added
// again.
json usage(int input_tokens, int cached_tokens, int output_tokens) {
  return {{"input_tokens", input_tokens},
          {"input_tokens_details", {{"cached_tokens", cached_tokens}}},
          {"output_tokens", output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", input_tokens + output_tokens}};
}

// Walks past `events` blank-line separators; `held_at` is the byte just after the last one. With a
// one-item `model_answer` (4 events), `held(stream, 1)` stops right after response.created;
// `events` = 0 gives 0, so only the HTTP head goes out before release.
Answer held(std::string stream, std::size_t events) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < events; ++i) {
    const auto end = stream.find("\n\n", at);
    if (end == std::string::npos) throw std::invalid_argument("the stream has fewer events");
    at = end + 2;
  }
  Answer answer(std::move(stream));
  answer.held_at = at;
  return answer;
}

// An empty stream, which `serve` answers with HTTP 500.
Answer server_error() { return Answer(std::string()); }

namespace {

// A held answer's connection: the stream stalls on `gate` until its release
// or until the reader sees codex hang up.
struct HeldStream {
  // `gate` is built from `this->socket`, which is already moved in because `socket` is declared
  // before `gate`.
  explicit HeldStream(tcp::socket socket)
      : socket(std::move(socket)), gate(this->socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer gate;
  bool hung_up = false;
};

// Codex sends nothing more on a connection that waits for its answer: the
// end of its input means it hung up.
asio::awaitable<void> watch_hang_up(std::shared_ptr<HeldStream> held) {
  // A single-byte read; any error, end of input included, marks the stream hung up and cancels the
  // gate to wake `stream_held`.
  char byte = 0;
  boost::system::error_code ec;
  co_await held->socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    held->hung_up = true;
    held->gate.cancel();
  }
}

}  // namespace

struct FakeResponsesServer::Impl {
  explicit Impl(std::vector<Answer> answers)
      : answers(std::move(answers)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The answer to the next model request (an empty stream past the script).
  Answer next_answer(const std::string& body) {
    // Locked because `requests()` reads `bodies` from the test thread. A body that is not JSON is
    // stored as a discarded value instead of throwing.
    std::lock_guard lock(mutex);
    bodies.push_back(json::parse(body, nullptr, /*allow_exceptions=*/false));
    // `served` advances only over scripted answers; once they run out, every later request gets
    // `server_error()`.
    if (served >= answers.size()) return server_error();
    return answers[served++];
  }

  // Sends the head of `answer`, waits for its release, then the rest; the
  // connection closes with the stream.
  asio::awaitable<void> stream_held(tcp::socket socket, Answer answer) {
    // This answer's place among held answers; it goes on once `releases` exceeds it. After one
    // `release()` with no held request yet, `releases` is 1 and the first held answer (index 0)
    // skips the wait.
    const std::size_t index = held_count++;
    auto held = std::make_shared<HeldStream>(std::move(socket));
    // Never expires, so the wait returns only when the gate is cancelled.
    held->gate.expires_at(asio::steady_timer::time_point::max());
    waiting.push_back(held);
    boost::system::error_code ec;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
        answer.stream.substr(0, *answer.held_at);
    // The head says Connection: close and gives no length, so the client sees the body end when
    // the socket closes.
    co_await asio::async_write(held->socket, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      asio::co_spawn(io, watch_hang_up(held), asio::detached);
      // A release cancels every waiting gate, so each stream checks its own index again and waits
      // anew if its turn has not come; the aborted wait's error is expected and ignored.
      while (!held->hung_up && releases <= index) {
        co_await held->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        held->gate.expires_at(asio::steady_timer::time_point::max());
      }
      // A stream given up for a hang-up is counted and its rest never sent.
      if (held->hung_up) {
        ++hung_up_count;
      } else {
        const std::string rest = answer.stream.substr(*answer.held_at);
        co_await asio::async_write(held->socket, asio::buffer(rest),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // Errors are ignored here; removing the stream from `waiting` keeps later releases from
    // cancelling its timer.
    held->socket.shutdown(tcp::socket::shutdown_both, ec);
    held->socket.close(ec);
    std::erase(waiting, held);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A fresh request per loop, while `buffer` persists because it may already hold bytes of the
      // next keep-alive request.
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, request,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      if (request.target().starts_with("/mcp")) {
        answer_mcp(request, response);
        co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !request.keep_alive()) co_return;
        continue;
      }
      // Anything but a POST to `/v1/responses` gets 500 without using up a scripted answer.
      Answer answer = server_error();
      if (request.method() == http::verb::post && request.target().starts_with("/v1/responses")) {
        answer = next_answer(request.body());
      }
      // A held answer takes the socket, so this connection serves nothing further.
      if (answer.held_at && !answer.stream.empty()) {
        co_await stream_held(std::move(socket), std::move(answer));
        co_return;
      }
      if (answer.stream.empty()) {
        response.result(http::status::internal_server_error);
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"error":{"message":"not scripted","type":"server_error"}})";
      } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/event-stream");
        response.body() = std::move(answer.stream);
      }
      // Sets Content-Length from the body.
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  // One JSON-RPC message to the MCP endpoint, answered in plain JSON; a
  // notification gets 202 and no body, anything but a POST 405.
  void answer_mcp(const http::request<http::string_body>& request, http::response<http::string_body>& response) {
    {
      std::lock_guard lock(mutex);
      // Recorded for every MCP request, non-POST included; a request without the header records an
      // empty string.
      mcp_keys.push_back(std::string(request["x-api-key"]));
    }
    if (request.method() != http::verb::post) {
      response.result(http::status::method_not_allowed);
      response.prepare_payload();
      return;
    }
    const json message = json::parse(request.body(), nullptr, /*allow_exceptions=*/false);
    // A message without an id is a notification, acknowledged with 202 and no body.
    if (!message.is_object() || !message.contains("id")) {
      response.result(http::status::accepted);
      response.prepare_payload();
      return;
    }
    const std::string method = message.value("method", "");
    json result = json::object();
    if (method == "initialize") {
      // Echoes the protocol version the client offered, or the default when it gave none.
      result = {{"protocolVersion", message["params"].value("protocolVersion", "2025-06-18")},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "fake-web"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", {{{"name", "web_tool"}, {"description", "a tool over HTTP"},
                            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}}}};
    }
    // Any other method with an id gets an empty object as its result.
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump();
    response.prepare_payload();
  }

  asio::awaitable<void> listen() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Accepting stops on the first error; each accepted connection is served by its own
      // coroutine.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  std::vector<Answer> answers;
  asio::io_context io;
  // Bound to port 0 on loopback, so the system picks a free port, which `port()` reads.
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  std::size_t served = 0;
  std::vector<json> bodies;
  std::vector<std::string> mcp_keys;
  // Held answers, counted in the order their requests came; only the
  // server's thread touches these.
  std::size_t held_count = 0;
  std::size_t releases = 0;
  std::vector<std::shared_ptr<HeldStream>> waiting;
  // Atomic because `hung_up()` reads it from the test thread while the server thread updates it.
  std::atomic<std::size_t> hung_up_count{0};
};

FakeResponsesServer::FakeResponsesServer(std::vector<Answer> answers)
    : impl_(std::make_unique<Impl>(std::move(answers))) {
  // The accept loop is spawned before the thread runs the io_context, so listening starts at once.
  asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeResponsesServer::~FakeResponsesServer() {
  // Stopping leaves unfinished coroutines unrun; the join makes sure the thread is done before
  // `impl_` and its io_context go away.
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeResponsesServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<json> FakeResponsesServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodies;
}

void FakeResponsesServer::release() {
  // Posted so that `releases` and `waiting` are only touched on the server thread; every waiting
  // gate is cancelled, and each stream checks its own index again.
  asio::post(impl_->io, [impl = impl_.get()] {
    ++impl->releases;
    for (const auto& held : impl->waiting) held->gate.cancel();
  });
}

std::size_t FakeResponsesServer::hung_up() const { return impl_->hung_up_count.load(); }

std::vector<std::string> FakeResponsesServer::mcp_keys() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mcp_keys;
}

}  // namespace codex_peer
