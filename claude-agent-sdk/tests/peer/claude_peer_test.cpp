// The real claude, offline against a fake model server: the daemon's command
// line, initialize, user messages, tool approval, the in-process MCP server,
// interrupt, and the end of the process.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../fake_child.hpp"
#include "claude-agent-sdk/encode.hpp"
#include "claude-agent-sdk/process.hpp"
#include "claude-agent-sdk/pumps.hpp"
#include "claude-agent-sdk/sdk_mcp_server.hpp"
#include "fake_anthropic.hpp"
#include "job/sigpipe.hpp"
#include "job/tests/descriptors.hpp"
#include "job/tests/peer_program.hpp"

namespace claude {
namespace {

using namespace claude_test;
using nlohmann::json;

// Long enough for one turn on a loaded two-core machine.
constexpr auto kTurnPatience = std::chrono::seconds(60);

// The session's mailbox as the pump sees it: everything in arrival order.
class Mailbox : public PumpSink {
 public:
  // Keeps every pumped message in arrival order and reports true on each call. Tests read the
  // vector after running io_.
  boost::asio::awaitable<bool> tell(PumpMessage message) override {
    messages.push_back(std::move(message));
    co_return true;
  }
  std::vector<PumpMessage> messages;
};

// Returns nullptr for DriverEnded and for any event other than a result. Tests use it both to stop
// waiting and to inspect the result.
const ResultEvent* as_result(const PumpMessage& message) {
  const auto* event = std::get_if<ClaudeEvent>(&message);
  return event ? std::get_if<ResultEvent>(&event->event) : nullptr;
}

// Starts the real claude program against FakeAnthropic, giving it its own home, config and work
// directories under a temporary directory. Its stdout is pumped into mailbox_ and its stderr into
// a separate pump. Everything runs on the single io_context io_, which moves only inside send,
// until or run.
class ClaudePeer : public ::testing::Test {
 protected:
  // Every pumped message is stamped with this generation. initialize_request_id(41) is "init-41",
  // the reply id that initialize waits for.
  static constexpr std::uint64_t kGeneration = 41;

  void SetUp() override {
    job::ignore_sigpipe();
    const auto claude = job_test::find_peer(job_test::PeerSearch::from_environment(DZ_BUILD_DIR), "claude");
    DZ_STOP_WITHOUT_PEER(claude);
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "config");
    std::filesystem::create_directories(dir_.path() / "work");

    ClaudeOptions options;
    options.program = claude.program.string();
    options.cwd = dir_.path() / "work";
    // With this option, tool approvals reach the test as CanUseTool control requests, which
    // answer() grants.
    options.permission_prompt_tool_stdio = true;
    options.session = NewSession{support::new_uuid_v4()};
    // The sdk-type server named fernhollow is served inside this process by mcp_server_. The same
    // name must appear in initialize's sdk_mcp_servers and as the SdkMcpToolSet name.
    options.mcp_config = R"({"mcpServers":{"fernhollow":{"type":"sdk","name":"fernhollow"}}})";
    // claude is pointed at the local fake server with a fake key instead of any inherited
    // Anthropic settings.
    options.anthropic_env.clear_inherited = true;
    options.anthropic_env.base_url = server_.base_url();
    options.anthropic_env.api_key = "sk-fake";
    options.env = {{"HOME", (dir_.path() / "home").string()},
                   {"CLAUDE_CONFIG_DIR", (dir_.path() / "config").string()},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    // held_ is open while claude spawns, so the shared_with_us check in the first test can show
    // that claude did not inherit it.
    ASSERT_TRUE(held_.ok());
    auto process = ClaudeProcess::spawn(io_.get_executor(), options);
    ASSERT_TRUE(process) << process.error().full();
    // The process must be stored before the pumps start, because they take its stdout and stderr
    // line streams by move.
    process_.emplace(std::move(process).value());
    auto session = support::new_uuid_v4();
    asio::co_spawn(
        io_, pump_claude_events(std::move(process_->stdout_lines), mailbox_, session, kGeneration),
        asio::detached);
    asio::co_spawn(io_, pump_claude_stderr(std::move(process_->stderr_lines), session),
                   asio::detached);
  }

  // Runs io_ until the stdin write finishes. A failed ASSERT returns only from send, so callers
  // keep going after a failure.
  void send(OutgoingMessage message) {
    auto sent = run(io_, [&] { return process_->stdin_writer.send(message); });
    ASSERT_TRUE(sent) << sent.error().full();
  }

  // Runs until `done` holds for a message, answering claude's control
  // requests as a session would meanwhile. Gives the index of that message.
  std::optional<std::size_t> until(const std::function<bool(const PumpMessage&)>& done) {
    // Each new message is answered before done is tested, so claude's control requests get replies
    // even while waiting for something else. found is nullopt only on timeout.
    std::optional<std::size_t> found;
    bool ok = run_until(
        io_,
        [&] {
          for (; seen_ < mailbox_->messages.size(); ++seen_) {
            answer(mailbox_->messages[seen_]);
            if (done(mailbox_->messages[seen_])) {
              // The index found is returned, and seen_ moves past it, so the next until starts at
              // the message after it.
              found = seen_++;
              return true;
            }
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kTurnPatience));
    if (!ok) ADD_FAILURE() << "timed out; last lines:\n" << tail();
    return found;
  }

  std::optional<std::size_t> until_result() {
    return until([](const PumpMessage& m) { return as_result(m) != nullptr; });
  }

  // CanUseTool is allowed with its input unchanged, and the tool name is recorded. McpMessage is
  // passed to mcp_server_. Any other request kind gets an empty-object success. Replies go out
  // from spawned coroutines, so until's predicate never waits on a write.
  void answer(const PumpMessage& message) {
    const auto* event = std::get_if<ClaudeEvent>(&message);
    const auto* request = event ? std::get_if<ControlRequestEvent>(&event->event) : nullptr;
    if (request == nullptr) return;
    if (const auto* can_use = std::get_if<CanUseTool>(&request->request)) {
      approvals_.push_back(can_use->tool_name);
      answer_later(ControlResponse::allow(request->request_id, can_use->input));
    } else if (const auto* mcp = std::get_if<McpMessage>(&request->request)) {
      // A message without a string method is recorded as "".
      mcp_methods_.push_back(mcp->message->value("method", ""));
      asio::co_spawn(
          io_,
          [this, id = request->request_id, mcp = *mcp]() -> asio::awaitable<void> {
            // id and mcp are copied into the coroutine, because it outlives this call and the
            // mailbox vector may reallocate while it runs.
            json reply = co_await mcp_server_.handle(id, mcp);
            OutgoingMessage response = OutgoingControlResponse{ControlResponse::mcp(id, reply)};
            (void)co_await process_->stdin_writer.send(std::move(response));
          },
          asio::detached);
    } else {
      answer_later(ControlResponse::raw(request->request_id, json::object()));
    }
  }

  // The response is copied into the coroutine, and the send result is ignored.
  void answer_later(ControlResponse response) {
    asio::co_spawn(
        io_,
        [this, response]() -> asio::awaitable<void> {
          OutgoingMessage message = OutgoingControlResponse{response};
          (void)co_await process_->stdin_writer.send(std::move(message));
        },
        asio::detached);
  }

  std::string tail() const {
    std::string out;
    // Shows at most the last 8 messages: 20 messages start at 12, and 5 start at 0. Each event is
    // written back to text and cut to 300 characters.
    std::size_t from = mailbox_->messages.size() > 8 ? mailbox_->messages.size() - 8 : 0;
    for (std::size_t i = from; i < mailbox_->messages.size(); ++i) {
      if (const auto* event = std::get_if<ClaudeEvent>(&mailbox_->messages[i])) {
        auto text = write_event(event->event);
        out += (text ? text.value() : std::string("<unwritable>")).substr(0, 300) + "\n";
      } else {
        out += "DriverEnded\n";
      }
    }
    return out;
  }

  // Lines of a kind the protocol knows that still fell to a catch-all: each
  // would be a record table out of step with what claude really writes.
  std::vector<std::string> known_lines_left_untyped() const {
    // True only when value is an object whose key holds a string that is one of the given tags.
    const auto known = [](const auto& tags, const nlohmann::json& value, const char* key) {
      if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return false;
      const auto& tag = value[key].template get_ref<const std::string&>();
      return std::find(tags.begin(), tags.end(), tag) != tags.end();
    };
    std::vector<std::string> out;
    for (const auto& message : mailbox_->messages) {
      const auto* claude_event = std::get_if<ClaudeEvent>(&message);
      if (claude_event == nullptr) continue;
      const Event& event = claude_event->event;
      bool untyped = false;
      // A line counts as untyped at three levels: a top-level catch-all checked on type, a system
      // catch-all checked on subtype, and a stream-event catch-all checked on type.
      if (const auto* raw = std::get_if<support::json::Unknown>(&event)) {
        untyped = known(support::json::Describe<Event>::tags, raw->value, "type");
      } else if (const auto* system = std::get_if<SystemEvent>(&event)) {
        if (const auto* raw = std::get_if<support::json::Unknown>(system)) {
          untyped = known(support::json::Describe<SystemEvent>::tags, raw->value, "subtype");
        }
      } else if (const auto* envelope = std::get_if<StreamEventEnvelope>(&event)) {
        if (const auto* raw = std::get_if<support::json::Unknown>(&envelope->event)) {
          untyped = known(support::json::Describe<StreamEvent>::tags, raw->value, "type");
        }
      }
      if (untyped) {
        auto text = write_event(event);
        out.push_back(text ? text.value() : std::string("<unwritable>"));
      }
    }
    return out;
  }

  // Scans messages in [from, to) for a user event whose content, dumped as JSON, contains needle.
  bool user_text_contains(std::size_t from, std::size_t to, const std::string& needle) {
    for (std::size_t i = from; i < to; ++i) {
      const auto* event = std::get_if<ClaudeEvent>(&mailbox_->messages[i]);
      if (const auto* user = event ? std::get_if<UserEvent>(&event->event) : nullptr) {
        if (user->message.content->dump().find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }

  // The initialize request and the first user message are sent back to back. The test then waits
  // for the reply to "init-41" and for that first turn's result, answering any control requests
  // meanwhile.
  void initialize() {
    InitializeRequest init;
    init.sdk_mcp_servers = {"fernhollow"};
    send(OutgoingControlRequest{initialize_request_id(kGeneration), init});
    send(OutgoingUser{.message = {.content = "say hello"}});
    auto answered = until([](const PumpMessage& m) {
      const auto* event = std::get_if<ClaudeEvent>(&m);
      const auto* response = event ? std::get_if<ControlResponseEvent>(&event->event) : nullptr;
      return response && response->response->value("request_id", "") == "init-41";
    });
    ASSERT_TRUE(answered);
    ASSERT_TRUE(until_result());
  }

  TempDir dir_;
  asio::io_context io_;
  FakeAnthropic server_{io_};
  // Held while claude starts, as a daemon holds its listener and hub link.
  job_test::InheritableDescriptors held_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::optional<ClaudeProcess> process_;
  // The tool set's name matches mcp_config. present_text answers "presented " plus the title
  // argument, so the title Plan gives "presented Plan", which TheInProcessToolAnswersClaude looks
  // for.
  SdkMcpServer mcp_server_{{SdkMcpToolSet{
      "fernhollow",
      {SdkMcpTool{
          "present_text",
          "Shows the user a text document",
          {{"type", "object"},
           {"properties", {{"content", {{"type", "string"}}}, {"title", {{"type", "string"}}}}}},
          [](const json& arguments, const ToolCallContext&) {
            SdkMcpToolResult result;
            result.content.push_back(
                {{"type", "text"}, {"text", "presented " + arguments.value("title", "")}});
            return result;
          }}}}}};
  // The number of mailbox messages until has already answered and tested.
  std::size_t seen_ = 0;
  std::vector<std::string> approvals_;
  std::vector<std::string> mcp_methods_;
};

TEST_F(ClaudePeer, ApprovedToolRunsAndTheTurnEnds) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  // claude holds none of the test's sockets and pipes: not the model
  // server's listener, not the held UDP socket or pipe.
  EXPECT_EQ(job_test::shared_with_us(*process_->child.id()), std::set<std::string>{});
  // Only this turn's messages, from start up to the result, are searched for the tool_result.
  const std::size_t start = seen_;
  send(OutgoingUser{.message = {.content = std::string("please ") + kWriteFile}});
  auto result = until_result();
  ASSERT_TRUE(result);
  // Exactly one approval is expected, and it is for Bash. The work directory's written.txt then
  // shows the approved command really ran.
  EXPECT_EQ(approvals_, std::vector<std::string>{"Bash"});
  EXPECT_TRUE(user_text_contains(start, *result, "tool_result"));
  EXPECT_FALSE(as_result(mailbox_->messages[*result])->is_error) << tail();
  std::ifstream written(dir_.path() / "work/written.txt");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "written");

  // Every line of a known kind decoded into its typed record.
  EXPECT_EQ(known_lines_left_untyped(), std::vector<std::string>{});

  // Every message so far carries this process's generation, in order.
  for (const auto& message : mailbox_->messages) {
    // A DriverEnded here would fail the check, because claude is still running.
    ASSERT_TRUE(std::holds_alternative<ClaudeEvent>(message));
    EXPECT_EQ(std::get<ClaudeEvent>(message).generation, kGeneration);
  }
}

TEST_F(ClaudePeer, TheInProcessToolAnswersClaude) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  const std::size_t start = seen_;
  send(OutgoingUser{.message = {.content = std::string("please ") + kPresent}});
  auto result = until_result();
  ASSERT_TRUE(result);
  EXPECT_NE(std::find(mcp_methods_.begin(), mcp_methods_.end(), "tools/call"), mcp_methods_.end());
  EXPECT_TRUE(user_text_contains(start, *result, "presented Plan")) << tail();
}

// The test waits for the first stream event, so the interrupt lands while the turn is producing
// output. The turn's result must then have the subtype error_during_execution.
TEST_F(ClaudePeer, InterruptEndsASlowTurn) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  send(OutgoingUser{.message = {.content = std::string("please ") + kSlow}});
  ASSERT_TRUE(until([](const PumpMessage& m) {
    const auto* event = std::get_if<ClaudeEvent>(&m);
    return event && std::holds_alternative<StreamEventEnvelope>(event->event);
  }));
  auto interrupted = run(io_, [&] { return process_->stdin_writer.interrupt(); });
  ASSERT_TRUE(interrupted);
  auto result = until_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(as_result(mailbox_->messages[*result])->subtype, "error_during_execution");
}

// Closing stdin must yield a DriverEnded carrying this process's generation and a successful exit.
TEST_F(ClaudePeer, ClosingStdinEndsTheProcessWithOneDriverEnded) {
  ASSERT_NO_FATAL_FAILURE(initialize());
  process_->stdin_writer.close();
  auto ended = until([](const PumpMessage& m) { return std::holds_alternative<DriverEnded>(m); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<DriverEnded>(mailbox_->messages[*ended]).generation, kGeneration);
  auto status = run(io_, [&] { return process_->child.wait(); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status.value().success()) << status.value();
  // Nothing follows the end.
  run_until(
      io_, [] { return false; }, std::chrono::milliseconds(200));
  // A further 200 ms with no new message shows that DriverEnded is the last message.
  EXPECT_EQ(*ended + 1, mailbox_->messages.size());
}

}  // namespace
}  // namespace claude
