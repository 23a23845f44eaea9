#pragma once
// A fake Anthropic Messages API on 127.0.0.1 for running the real claude
// offline. It answers every POST /v1/messages with a server-sent-event
// stream chosen from the turn's input (see `turn_input`), so that whatever
// extra requests claude makes, each gets a sensible answer:
//   - input carrying a tool result: the text "done";
//   - a user text holding kWriteFile: a Bash tool call that writes a file;
//   - one holding kPresent: a call of the in-process tool present_text;
//   - one holding kSlow: the stream starts, then stalls until claude hangs up;
//   - one holding kSubAgent: a call of the sub-agent tool (whichever of
//     "Agent" and "Task" the request offers) whose prompt is "say hello";
//   - one holding kEcho: the text "heard: " and that user text, so that each
//     turn's answer can be told apart;
//   - anything else: the text "hello".
// A request that does not ask for a stream is answered with a whole message
// saying "hello".
// It keeps every such request with the times it arrived and was answered.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace claude_test {

inline constexpr const char* kWriteFile = "ZQ_WRITE_FILE";
inline constexpr const char* kPresent = "ZQ_PRESENT";
inline constexpr const char* kSlow = "ZQ_SLOW";
inline constexpr const char* kSubAgent = "ZQ_SUBAGENT";
inline constexpr const char* kEcho = "ZQ_ECHO";

// What a request gives the model to answer: of the user messages after the
// model's last answer, the newest carrying a tool result (`tool_result`) or a
// text block holding one of the markers above (that block's `text`, the
// newest such block of the message); else the
// text of the newest user message. claude may follow the user's text with
// messages of its own (of role "system"), and a turn that was interrupted
// leaves its text unanswered before the next one.
struct TurnInput {
  std::string text;
  bool tool_result = false;
};
TurnInput turn_input(const nlohmann::json& body);

// One POST /v1/messages: its body, when the whole request had been read, and
// when the whole answer had been written (none while it stalls or when the
// write failed).
struct Exchange {
  nlohmann::json body;
  std::chrono::steady_clock::time_point arrived;
  std::optional<std::chrono::steady_clock::time_point> answered;
};

class FakeAnthropic {
 public:
  // Listens on 127.0.0.1, port chosen by the system; serves on `io`.
  explicit FakeAnthropic(boost::asio::io_context& io);
  ~FakeAnthropic();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", as ANTHROPIC_BASE_URL.
  std::string base_url() const;
  // How many POST /v1/messages were answered.
  int message_requests() const;
  // How many answers called a sub-agent: claude offers its sub-agent tool only
  // once it has loaded its agent definitions, so a request can lack it.
  int sub_agent_calls() const;
  // Every POST /v1/messages so far, in arrival order.
  std::vector<Exchange> exchanges() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace claude_test
