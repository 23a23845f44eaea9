/*
 * Serves a loopback HTTP endpoint that imitates the Messages API for tests. accept_loop takes each
 * connection and spawns serve. serve reads one request, routes it by path, and answers with a
 * fixed JSON body or a server-sent-event stream built from the helper functions below. turn_input
 * picks which canned stream a message request gets, and serve checks the markers in a fixed
 * priority order. All coroutines share one State through a shared_ptr: the acceptor, atomic
 * counters and a mutex-guarded log of exchanges that test threads read through FakeAnthropic's
 * accessors. Closing the acceptor in the destructor ends accept_loop, while connections still
 * being served keep State alive until they finish.
 */
#include "fake_anthropic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

namespace claude_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

// Shared by the FakeAnthropic object, accept_loop and each serve coroutine, so it lives until the
// last of them lets go.
struct FakeAnthropic::State {
  // Port 0 asks the system for a free port on the loopback address; port() reads back which one
  // was bound.
  explicit State(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  tcp::acceptor acceptor;
  // Counted when a request reaches the messages handler, before any answer is written, so stalled
  // replies and unparsable bodies are included.
  std::atomic<int> message_requests{0};
  std::atomic<int> next_id{1};
  std::atomic<int> sub_agent_calls{0};
  // mutable so the const exchanges() accessor can lock it; tests read the log from their own
  // thread while the io_context appends to it.
  mutable std::mutex exchanges_mutex;
  std::vector<Exchange> exchanges;  // under exchanges_mutex

  // Keeps the request; gives its index.
  std::size_t record(nlohmann::json body, std::chrono::steady_clock::time_point arrived) {
    std::lock_guard lock(exchanges_mutex);
    // answered starts empty and is set only by answered() after a complete write.
    exchanges.push_back({std::move(body), arrived, std::nullopt});
    // The index stays valid because entries are only appended, never removed.
    return exchanges.size() - 1;
  }
  void answered(std::size_t index) {
    // The time is taken before locking, so waiting on the mutex does not push the recorded answer
    // time later.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(exchanges_mutex);
    exchanges[index].answered = now;
  }
};

namespace {

// Formats one server-sent event: an event line with the JSON's type, a data line with the whole
// JSON, and a blank line that ends the event. data must hold a string type field.
std::string event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Opens each streamed reply with empty content and a null stop_reason; the content block and
// message_delta that follow fill these in.
std::string message_start(const std::string& model, int id) {
  return event({{"type", "message_start"},
                {"message",
                 {{"id", "msg_fake_" + std::to_string(id)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
}

// Closes a streamed reply: message_delta carries the stop reason, then message_stop ends the
// stream. Callers pass end_turn or tool_use.
std::string message_end(const char* stop_reason) {
  return event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 7}}}}) +
         event({{"type", "message_stop"}});
}

// Sends the whole text as one delta of a block at index 0; replies built here use a single content
// block.
std::string text_block(const std::string& text) {
  return event({{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         event({{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         event({{"type", "content_block_stop"}, {"index", 0}});
}

// The block opens with an empty input object, and the full input then arrives as one
// input_json_delta holding its serialized JSON, which the client concatenates and parses.
std::string tool_block(const std::string& id, const std::string& name, const json& input) {
  return event({{"type", "content_block_start"},
                {"index", 0},
                {"content_block",
                 {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}) +
         event({{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}) +
         event({{"type", "content_block_stop"}, {"index", 0}});
}

}  // namespace

// Walks the messages newest first and stops at the first assistant message, so only unanswered
// user messages count. Example: for [user A, assistant, user with a kEcho text, system, user
// "plain"], "plain" is seen first and kept as the fallback, the system message is skipped, and the
// kEcho text is returned because a marked text beats the newest plain one.
TurnInput turn_input(const json& body) {
  // serve must test each of these markers too; a text holding several is answered by whichever
  // marker serve checks first.
  static constexpr const char* kMarkers[] = {kWriteFile, kPresent, kSlow, kSubAgent, kEcho};
  auto marked = [](const std::string& text) {
    for (const char* marker : kMarkers) {
      if (text.find(marker) != std::string::npos) return true;
    }
    return false;
  };
  // value yields an empty array when messages is missing, so such a body gives an empty TurnInput.
  const json& messages = body.value("messages", json::array());
  TurnInput newest;
  bool first = true;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string role = it->value("role", "");
    if (role == "assistant") break;
    // Messages of other roles, such as system ones, neither stop the walk nor supply the fallback
    // text.
    if (role != "user") continue;
    const json& content = it->value("content", json());
    std::vector<std::string> texts;
    bool tool_result = false;
    // Content may be a plain string or an array of blocks; any other type contributes no text.
    if (content.is_string()) texts.push_back(content.get<std::string>());
    if (content.is_array()) {
      for (const json& block : content) {
        const std::string type = block.value("type", "");
        if (type == "tool_result") tool_result = true;
        if (type == "text") texts.push_back(block.value("text", ""));
      }
    }
    // A tool result outranks any marker in the same message, and its text is left empty.
    if (tool_result) return {"", true};
    // Searching the texts from last to first returns the newest marked block of the message.
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
      if (marked(*text)) return {*text, false};
    }
    // Only the newest user message supplies the fallback, with its text blocks joined without a
    // separator.
    if (first) {
      for (const auto& text : texts) newest.text += text;
      first = false;
    }
  }
  return newest;
}

namespace {

// The name of the tool that starts a sub-agent among those the request
// offers; empty when it offers none.
std::string sub_agent_tool(const json& body) {
  // Returns the first offered tool named Agent or Task, so the reply uses whichever name the
  // request lists.
  for (const json& tool : body.value("tools", json::array())) {
    const std::string name = tool.value("name", "");
    if (name == "Agent" || name == "Task") return name;
  }
  return "";
}

// Reports failure as false instead of throwing, so a peer that hangs up mid-write only means the
// exchange is not marked answered.
asio::awaitable<bool> write_text(tcp::socket& socket, const std::string& text) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Handles one request per connection: each reply says Connection: close, and the streamed reply
// has no Content-Length, so closing the connection is what ends its body.
asio::awaitable<void> serve(std::shared_ptr<FakeAnthropic::State> state, tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  // A failed read is dropped; nothing is counted or recorded.
  if (ec) co_return;
  std::string target(request.target());
  // Checked before the /v1/messages prefix, which count_tokens also starts with. Token counts get
  // a fixed answer and are not recorded as exchanges.
  if (target.rfind("/v1/messages/count_tokens", 0) == 0) {
    std::string body = R"({"input_tokens":12})";
    co_await write_text(socket,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    co_return;
  }
  // rfind from position 0 tests for a prefix, so any other path under /v1/messages still gets a
  // message reply.
  if (target.rfind("/v1/messages", 0) != 0) {
    co_await write_text(socket,
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }
  const auto arrived = std::chrono::steady_clock::now();
  ++state->message_requests;
  json body = json::parse(request.body(), nullptr, false);
  // Recorded before answering, so exchanges keep the order in which requests were read, and a
  // stalled reply still appears with no answer time.
  const std::size_t exchange = state->record(body, arrived);
  const auto [text, tool_result] = turn_input(body);
  const std::string model = body.value("model", "claude-fake");
  // Post-increment keeps ids distinct across concurrent connections; the first request gets 1.
  const int id = state->next_id++;

  // claude tries a model it is told to switch to with a request that does
  // not stream: it gets a whole message.
  if (!body.value("stream", false)) {
    // A missing stream field counts as false, so such requests get a complete JSON message with a
    // Content-Length instead of events.
    const std::string whole =
        json{{"id", "msg_fake_" + std::to_string(id)},
             {"type", "message"},
             {"role", "assistant"},
             {"model", model},
             {"content", {{{"type", "text"}, {"text", "hello"}}}},
             {"stop_reason", "end_turn"},
             {"stop_sequence", nullptr},
             {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}
            .dump();
    if (co_await write_text(socket,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(whole.size()) + "\r\nConnection: close\r\n\r\n" +
                                whole)) {
      state->answered(exchange);
    }
    co_return;
  }

  std::string stream =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n";
  stream += message_start(model, id);
  // The branch order sets priority: a tool result, then kWriteFile, kPresent, kSubAgent (only when
  // a sub-agent tool is offered), kSlow, kEcho, and finally the plain hello.
  if (tool_result) {
    stream += text_block("done") + message_end("end_turn");
  } else if (text.find(kWriteFile) != std::string::npos) {
    stream +=
        tool_block("toolu_write_" + std::to_string(id), "Bash",
                   {{"command", "echo written > written.txt"}, {"description", "Write a file"}}) +
        message_end("tool_use");
  } else if (text.find(kPresent) != std::string::npos) {
    stream += tool_block("toolu_present_" + std::to_string(id), "mcp__fernhollow__present_text",
                         {{"content", "# Plan\n"}, {"title", "Plan"}}) +
              message_end("tool_use");
  } else if (text.find(kSubAgent) != std::string::npos && !sub_agent_tool(body).empty()) {
    // Counted only when the request offered a sub-agent tool; a kSubAgent text without one falls
    // through to the later branches.
    ++state->sub_agent_calls;
    stream += tool_block("toolu_task_" + std::to_string(id), sub_agent_tool(body),
                         {{"description", "Greet"}, {"prompt", "say hello"}, {"subagent_type", "general-purpose"}}) +
              message_end("tool_use");
  } else if (text.find(kSlow) != std::string::npos) {
    // Only the headers, message_start and an opened text block are sent, so the reply is left
    // unfinished.
    stream += event({{"type", "content_block_start"},
                     {"index", 0},
                     {"content_block", {{"type", "text"}, {"text", ""}}}});
    // The write result is ignored and answered() is never called, so this exchange keeps an empty
    // answer time.
    co_await write_text(socket, stream);
    // Stalls; ends when claude hangs up or after a bound.
    using namespace asio::experimental::awaitable_operators;
    // Bounds the stall at 60 seconds in case the client never hangs up.
    asio::steady_timer stall(socket.get_executor(), std::chrono::seconds(60));
    char byte;
    // The || operator waits for whichever finishes first and cancels the other: the one-byte read
    // ends when the client closes or sends anything, the timer after 60 seconds.
    co_await (socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable) ||
              stall.async_wait(asio::use_awaitable));
    co_return;
  } else if (text.find(kEcho) != std::string::npos) {
    stream += text_block("heard: " + text) + message_end("end_turn");
  } else {
    stream += text_block("hello") + message_end("end_turn");
  }
  if (co_await write_text(socket, stream)) state->answered(exchange);
  // Half-closing the send side tells the client the stream is complete; the error is ignored
  // because the connection is finished either way.
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeAnthropic::State> state) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor aborts the pending accept, which ends the loop; the is_open check also
    // covers a close that lands after an accept has completed.
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    // Other accept errors skip only that connection, and the server keeps accepting.
    if (ec) continue;
    // Each connection runs in its own detached coroutine sharing State, so a stalled reply does
    // not hold up the others.
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeAnthropic::FakeAnthropic(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  asio::co_spawn(io, accept_loop(state_), asio::detached);
}

FakeAnthropic::~FakeAnthropic() {
  boost::system::error_code ignored;
  // Only the acceptor is closed; connections already being served run on, holding State through
  // their shared_ptr.
  state_->acceptor.close(ignored);
}

std::uint16_t FakeAnthropic::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeAnthropic::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int FakeAnthropic::message_requests() const { return state_->message_requests; }

int FakeAnthropic::sub_agent_calls() const { return state_->sub_agent_calls; }

// Returns a copy taken under the lock, so the caller can inspect it while more requests arrive.
std::vector<Exchange> FakeAnthropic::exchanges() const {
  std::lock_guard lock(state_->exchanges_mutex);
  return state_->exchanges;
}

}  // namespace claude_test
