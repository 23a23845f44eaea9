#pragma once
// A fake Anthropic Messages API on 127.0.0.1 for running the real claude
// offline. It answers every POST /v1/messages with a server-sent-event
// stream chosen from the request's last message, so that whatever extra
// requests claude makes, each gets a sensible answer:
//   - a last message carrying a tool result: the text "done";
//   - a user text holding kWriteFile: a Bash tool call that writes a file;
//   - one holding kPresent: a call of the in-process tool present_text;
//   - one holding kSlow: the stream starts, then stalls until claude hangs up;
//   - one holding kSubAgent: a call of the sub-agent tool (whichever of
//     "Agent" and "Task" the request offers) whose prompt is "say hello";
//   - anything else: the text "hello".

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace claude_test {

inline constexpr const char* kWriteFile = "ZQ_WRITE_FILE";
inline constexpr const char* kPresent = "ZQ_PRESENT";
inline constexpr const char* kSlow = "ZQ_SLOW";
inline constexpr const char* kSubAgent = "ZQ_SUBAGENT";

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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace claude_test
