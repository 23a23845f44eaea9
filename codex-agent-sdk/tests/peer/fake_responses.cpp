#include "fake_responses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace codex_peer {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

std::string sse_stream(const std::vector<json>& events) {
  std::string out;
  for (const auto& event : events) {
    out += "event: " + event.at("type").get<std::string>() + "\n";
    out += "data: " + event.dump() + "\n\n";
  }
  return out;
}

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
    json added = item;
    if (item["type"] == "message") added["content"] = json::array();
    if (item["type"] == "reasoning") added["summary"] = json::array();
    events.push_back(
        {{"type", "response.output_item.added"}, {"output_index", i}, {"item", added}});
    if (item["type"] == "reasoning") {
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

json function_call(const std::string& call_id, const std::string& name, const json& arguments) {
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

json usage(int input_tokens, int cached_tokens, int output_tokens) {
  return {{"input_tokens", input_tokens},
          {"input_tokens_details", {{"cached_tokens", cached_tokens}}},
          {"output_tokens", output_tokens},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", input_tokens + output_tokens}};
}

struct FakeResponsesServer::Impl {
  explicit Impl(std::vector<std::string> answers)
      : answers(std::move(answers)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The answer to the next model request, or empty past the script.
  std::string next_answer(const std::string& body) {
    std::lock_guard lock(mutex);
    bodies.push_back(json::parse(body, nullptr, /*allow_exceptions=*/false));
    if (served >= answers.size()) return {};
    return answers[served++];
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, request,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      std::string answer;
      if (request.method() == http::verb::post && request.target().starts_with("/v1/responses")) {
        answer = next_answer(request.body());
      }
      if (answer.empty()) {
        response.result(http::status::internal_server_error);
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"error":{"message":"not scripted","type":"server_error"}})";
      } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/event-stream");
        response.body() = std::move(answer);
      }
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> listen() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  std::vector<std::string> answers;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  std::size_t served = 0;
  std::vector<json> bodies;
};

FakeResponsesServer::FakeResponsesServer(std::vector<std::string> answers)
    : impl_(std::make_unique<Impl>(std::move(answers))) {
  asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeResponsesServer::~FakeResponsesServer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short FakeResponsesServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<json> FakeResponsesServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bodies;
}

}  // namespace codex_peer
