// The client against fake app-servers: what goes on the wire, how replies
// find their requests, and what happens when codex goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "codex-agent-sdk/pending.hpp"
#include "helpers.hpp"
#include "job/tests/helpers.hpp"
#include "support/tests/log_capture.hpp"

namespace {

using namespace codex_test;
using codex::AppServer;
using codex::CodexIncoming;
using codex::ServerNotification;
using codex::ServerRequest;

using Reply = support::Result<json>;

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { drain(io); }

  AppServer spawn(const std::string& body) {
    return spawn_fake(io, write_script(dir.path(), "fake-codex", body));
  }

  // Starts a request and gives the slot its outcome lands in.
  auto start_request(const codex::AppServerClient& client, std::string method, json params) {
    return start(io, [client, method, params] { return client.request(method, params); });
  }

  std::optional<CodexIncoming> next(codex::IncomingMessages& incoming) {
    return run(io, [&] { return incoming.next(); });
  }

  asio::io_context io;
  TempDir dir;
};

// Replies to each request with the method it named, in reverse order of
// arrival, once two have come.
constexpr const char* kReverseEcho = R"sh(
reply() {
  id=$(printf '%s' "$1" | sed 's/.*"id":\([0-9-]*\).*/\1/')
  method=$(printf '%s' "$1" | sed 's/.*"method":"\([^"]*\)".*/\1/')
  printf '{"id":%s,"jsonrpc":"2.0","result":{"echo":"%s"}}\n' "$id" "$method"
}
IFS= read -r first
IFS= read -r second
reply "$second"
reply "$first"
cat >/dev/null
)sh";

TEST_F(ClientTest, WritesRequestsAndAnswersAsOrderedCompactLines) {
  const auto log = dir.path() / "stdin.log";
  auto server = spawn(R"(printf '{"id":"abc","method":"item/tool/call","params":{}}\n'
while IFS= read -r line; do printf '%s\n' "$line" >> ")" +
                      log.string() + R"("; done
)");
  auto lines_logged = [&](std::size_t n) {
    return run_until(io, [&] {
      auto text = read_file(log);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
  };

  auto incoming = next(server.incoming);
  ASSERT_TRUE(incoming);
  auto* request = std::get_if<ServerRequest>(&*incoming);
  ASSERT_NE(request, nullptr);

  auto first = start_request(server.client, "thread/start", json::object());
  ASSERT_TRUE(lines_logged(1));
  auto second = start_request(server.client, "config/read", nullptr);
  ASSERT_TRUE(lines_logged(2));
  auto answered = run(io, [&] { return server.client.respond(request->id, json{{"ok", true}}); });
  ASSERT_TRUE(answered) << answered.error();
  auto refused =
      run(io, [&] { return server.client.respond_error(request->id, -32601, "no such method"); });
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(lines_logged(4));

  EXPECT_EQ(read_file(log),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"thread/start\",\"params\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"config/read\",\"params\":null}\n"
            "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"no such method\"},\"id\":\"abc\","
            "\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(server.client.pending_count(), 2u);
}

TEST_F(ClientTest, RepliesFindTheirRequestsInAnyOrder) {
  auto server = spawn(kReverseEcho);
  auto a = start_request(server.client, "thread/start", json::object());
  auto b = start_request(server.client, "turn/start", json::object());
  ASSERT_TRUE(run_until(io, [&] { return a->has_value() && b->has_value(); }));
  ASSERT_TRUE(**a) << (*a)->error();
  ASSERT_TRUE(**b) << (*b)->error();
  EXPECT_EQ((*a)->value(), (json{{"echo", "thread/start"}}));
  EXPECT_EQ((*b)->value(), (json{{"echo", "turn/start"}}));
  EXPECT_EQ(server.client.pending_count(), 0u);
}

TEST_F(ClientTest, ARequestThatTimesOutLeavesNothingPending) {
  // Answers the first request only after the second has come, so the first
  // reply arrives after its caller gave up.
  auto server = spawn(R"(IFS= read -r first
IFS= read -r second
printf '{"id":1,"result":"late"}\n{"id":2,"result":"on time"}\n'
cat >/dev/null
)");
  auto first =
      run(io, [&] { return bounded_request(server.client, "slow", json::object(), 300ms); });
  EXPECT_FALSE(first);
  EXPECT_EQ(server.client.pending_count(), 0u);

  auto second = run(io, [&] { return bounded_request(server.client, "quick", json::object()); });
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(second->value(), "on time");
  EXPECT_EQ(server.client.pending_count(), 0u);
}

TEST_F(ClientTest, WhenCodexExitsEveryWaitingRequestFailsNamingItsMethod) {
  auto server = spawn(R"(printf '{"method":"one"}\n{"method":"two"}\n{"id":0,"method":"three"}\n'
IFS= read -r first
IFS= read -r second
exit 0
)");
  auto a = start_request(server.client, "thread/start", json::object());
  auto b = start_request(server.client, "turn/start", json::object());
  ASSERT_TRUE(run_until(io, [&] { return a->has_value() && b->has_value(); }));
  ASSERT_FALSE(**a);
  ASSERT_FALSE(**b);
  EXPECT_EQ((*a)->error().message(), "codex exited before responding to thread/start");
  EXPECT_EQ((*b)->error().message(), "codex exited before responding to turn/start");

  // What codex wrote before it went is still there to take, then nothing.
  std::vector<std::string> methods;
  while (auto message = next(server.incoming)) {
    std::visit([&](const auto& m) { methods.push_back(m.method); }, *message);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"one", "two", "three"}));

  // No reply can come any more, so a new request does not wait for one.
  auto late = run(io, [&] { return server.client.request("thread/list", json::object()); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "codex exited before responding to thread/list");
  EXPECT_EQ(server.client.pending_count(), 0u);
}

TEST_F(ClientTest, ALineThatIsNotUtf8IsSkippedAndReadingGoesOn) {
  auto server = spawn(R"(IFS= read -r first
printf 'Listening\n\377\376{"id":1,"result":"wrong"}\n  {"id":1,"result":"right"}  \r\n'
cat >/dev/null
)");
  auto reply =
      run(io, [&] { return bounded_request(server.client, "initialize", json::object()); });
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error();
  EXPECT_EQ(reply->value(), "right");
}

TEST_F(ClientTest, AFailedWriteLeavesNothingPending) {
  auto server = spawn(R"(exec 0<&-
printf '{"method":"ready"}\n'
exec sleep 30
)");
  ASSERT_TRUE(next(server.incoming));  // stdin is closed on codex's side now
  auto reply = run(io, [&] { return server.client.request("initialize", json::object()); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "failed to write to codex stdin");
  EXPECT_EQ(server.client.pending_count(), 0u);
}

// Writes a line into the named pipe `fifo` once its reader has opened it;
// false when no reader came in time.
bool release(const fs::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const bool written = ::write(fd, "go\n", 3) == 3;
      ::close(fd);
      return written;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(ClientTest, ALineWhoseWriteHasBegunIsFinishedWhenItsCallerGivesUp) {
  // codex reads nothing until the test says so, so a line larger than the
  // pipe holds cannot be written before its caller's limit passes.
  const auto log = dir.path() / "stdin.log";
  const auto go = dir.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  auto server = spawn("read go < \"" + go.string() + "\"\ncat > \"" + log.string() + "\"\n");
  const std::string big(1 << 20, 'x');
  auto first = run(io, [&] {
    return bounded_request(server.client, "big", {{"text", big}}, 100ms);
  });
  EXPECT_FALSE(first) << "the write was expected to outlast its caller";
  ASSERT_TRUE(release(go));
  auto second = start_request(server.client, "small", json::object());
  ASSERT_TRUE(run_until(io, [&] {
    auto text = read_file(log);
    return std::count(text.begin(), text.end(), '\n') == 2;
  }));
  EXPECT_EQ(read_file(log),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"big\",\"params\":{\"text\":\"" + big +
                "\"}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"small\",\"params\":{}}\n");
  EXPECT_FALSE(second->has_value()) << (*second)->error();
  EXPECT_EQ(server.client.pending_count(), 1u);  // only "small" waits
}

TEST_F(ClientTest, AProgramThatCannotStartIsNamed) {
  codex::AppServerOptions options;
  options.program = dir.path() / "no-such-codex";
  auto server = AppServer::spawn(io.get_executor(), options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(),
            "failed to spawn " + options.program.string() + " \u2014 is it on PATH?");
  EXPECT_NE(server.error().full().find("No such file or directory"), std::string::npos)
      << server.error().full();
}

TEST_F(ClientTest, StandardErrorIsDrainedWhateverItHolds) {
  // Far more than a pipe holds, with bytes that are not UTF-8 and a line
  // longer than the read buffer: codex would block if the pump stopped.
  auto server = spawn(R"(head -c 300000 /dev/zero | tr '\0' '\377' >&2
echo >&2
IFS= read -r first
printf '{"id":1,"result":"done"}\n'
cat >/dev/null
)");
  auto reply =
      run(io, [&] { return bounded_request(server.client, "initialize", json::object()); });
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error();
  EXPECT_EQ(reply->value(), "done");
}

TEST_F(ClientTest, StandardErrorIsReadToItsEndPastABadLine) {
  // A bad line, then good lines worth far more than a pipe holds, then the
  // reply: codex gets to the reply only if standard error is read on past
  // the bad line, and every later line is logged.
  support::testing::LogCapture log("codex_agent_sdk::rpc=debug");
  auto server = spawn(R"(printf 'bad \377\376 line\n' >&2
printf 'the line after\n' >&2
line=$(head -c 999 /dev/zero | tr '\0' 'g')
yes "$line" | head -n 1100 >&2
printf 'the last line\n' >&2
IFS= read -r first
printf '{"id":1,"result":"done"}\n'
exec cat >/dev/null
)");
  auto reply =
      run(io, [&] { return bounded_request(server.client, "initialize", json::object()); });
  ASSERT_TRUE(reply) << "codex blocked on a full standard error";
  ASSERT_TRUE(*reply) << reply->error();
  EXPECT_EQ(reply->value(), "done");
  ASSERT_TRUE(run_until(io, [&] { return log.lines_with("line=\"the last line\"") == 1; }));

  EXPECT_EQ(log.lines_with("codex stderr"), 1103u);
  EXPECT_EQ(log.lines_with("line=\"bad \xef\xbf\xbd\xef\xbf\xbd line\""), 1u) << "decoded lossily";
  EXPECT_EQ(log.lines_with("line=\"the line after\""), 1u);
  EXPECT_EQ(log.lines_with("line=ggg"), 1100u);
}

TEST_F(ClientTest, AFullChannelHoldsBackTheRepliesBehindIt) {
  auto server = spawn(R"(IFS= read -r first
i=0
while [ $i -le 1024 ]; do printf '{"method":"n"}\n'; i=$((i+1)); done
printf '{"id":1,"result":"behind"}\n'
cat >/dev/null
)");
  auto reply = start_request(server.client, "initialize", json::object());
  ASSERT_TRUE(run_until(io, [&] { return server.incoming.queued() == codex::kIncomingCapacity; }));
  run_until(
      io, [] { return false; }, 300ms);
  EXPECT_FALSE(reply->has_value())
      << "the reply overtook a notification the channel had no room for";

  ASSERT_TRUE(next(server.incoming));
  ASSERT_TRUE(run_until(io, [&] { return reply->has_value(); }));
  ASSERT_TRUE(**reply) << (*reply)->error();
  EXPECT_EQ((*reply)->value(), "behind");
}

TEST_F(ClientTest, DroppingTheServerEndsCodexAndWhatItStarted) {
  auto server = spawn(R"(sleep 30 &
printf '{"method":"started","params":{"group":%s,"sleeper":%s}}\n' $$ $!
exec sleep 30
)");
  auto message = next(server.incoming);
  ASSERT_TRUE(message);
  const auto& params = std::get<ServerNotification>(*message).params;
  const pid_t group = params.at("group").get<pid_t>();
  const pid_t sleeper = params.at("sleeper").get<pid_t>();
  // A zombie counts as ended here: it is gone, whether or not anyone has
  // reaped it yet.
  ASSERT_TRUE(job_test::is_running(sleeper));
  ASSERT_TRUE(job_test::group_has_running(group));
  { auto dropped = std::move(server); }
  EXPECT_TRUE(run_until(io, [&] { return !job_test::group_has_running(group); }));
  EXPECT_FALSE(job_test::is_running(sleeper));
}

}  // namespace
