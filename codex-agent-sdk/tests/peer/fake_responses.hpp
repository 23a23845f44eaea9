#pragma once
// A fake model server for the real codex: answers each POST /v1/responses on
// 127.0.0.1 with the next scripted server-sent-event stream, and keeps the
// request bodies so that tests can see what codex sent the model. An answer
// may be held back: its stream starts, then stalls until the test releases
// it or codex hangs up, which is how a test catches a turn in the middle.

#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace codex_peer {

// The SSE stream of one model answer, one event per JSON object (each with
// its "type").
std::string sse_stream(const std::vector<nlohmann::json>& events);

// A complete model answer holding `items` (output items such as a message or
// a function call).
std::string model_answer(const std::string& response_id, const std::vector<nlohmann::json>& items);

// An answer that streams like the real service: reasoning summaries and
// message text arrive as deltas before their item is done, and the answer
// ends with `usage` (a Responses usage object).
std::string streamed_model_answer(const std::string& response_id,
                                  const std::vector<nlohmann::json>& items,
                                  const nlohmann::json& usage);

// A stream that breaks off after `response.created`, before the answer
// completes.
std::string broken_stream(const std::string& response_id);

// Output items.
nlohmann::json function_call(const std::string& call_id, const std::string& name,
                             const nlohmann::json& arguments);
nlohmann::json assistant_message(const std::string& id, const std::string& text);
nlohmann::json reasoning_item(const std::string& id, const std::string& summary);

// A Responses usage object.
nlohmann::json usage(int input_tokens, int cached_tokens, int output_tokens);

// One scripted answer: an SSE stream sent whole, or, when `held_at` is set,
// sent up to that byte and the rest only once released. An empty stream is
// answered with HTTP 500.
struct Answer {
  Answer(std::string stream) : stream(std::move(stream)) {}  // NOLINT: a whole stream
  std::string stream;
  std::optional<std::size_t> held_at;
};

// `stream` held back after its first `events` events.
Answer held(std::string stream, std::size_t events);

// A model request that fails with HTTP 500.
Answer server_error();

class FakeResponsesServer {
 public:
  // Answers the n-th request with `answers[n]`; requests beyond the script get
  // HTTP 500.
  explicit FakeResponsesServer(std::vector<Answer> answers);
  ~FakeResponsesServer();
  FakeResponsesServer(const FakeResponsesServer&) = delete;
  FakeResponsesServer& operator=(const FakeResponsesServer&) = delete;

  unsigned short port() const;

  // The bodies of the model requests received so far, parsed.
  std::vector<nlohmann::json> requests() const;

  // Lets the oldest held answer not yet released go on (one released before
  // its request comes is not held at all).
  void release();

  // How many held answers were given up because codex hung up first.
  std::size_t hung_up() const;

  // The server also plays an MCP server over HTTP at /mcp, offering one
  // tool, "web_tool"; these are the `x-api-key` headers its requests carried.
  std::vector<std::string> mcp_keys() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace codex_peer
