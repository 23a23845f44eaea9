// A real claude session of the real program used through the test hub alone:
// created and sent turns through the tunnel, its event stream read through
// the tunnel piece by piece while the turn goes on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "darezazivuv/testing/claude_daemon.hpp"
#include "darezazivuv/testing/daemon_hub.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnel::testing::HubExchange;
using tunnel::testing::HubRequest;

class ClaudeThroughTheHub : public darezazivuv::testing::WithDaemonHub<darezazivuv::testing::ClaudeDaemon> {
 protected:
  // Reads `stream` piece by piece into `received` until it holds `needle`
  // at `from` or after; false when the stream ended or stalled for `limit`
  // first (then it must not be read again: the read left waiting would take
  // the next piece).
  bool read_until(const std::shared_ptr<HubExchange>& stream, std::string& received, const std::string& needle,
                  std::size_t from = 0, std::chrono::seconds limit = 120s) {
    while (received.find(needle, from) == std::string::npos) {
      auto chunk = hub_.next_chunk(stream, limit);
      if (!chunk) return false;
      received += *chunk;
    }
    return true;
  }

  // POSTs `body` to `path` through the hub; the answer's status and body.
  std::optional<darezazivuv::testing::HubAnswer> post(const std::shared_ptr<tunnel::testing::HubSide>& side,
                                                      const std::string& path, const std::string& body) {
    HubRequest request{.method = "POST", .path = path, .headers = {}, .body = body};
    if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
    return hub_.ask(side, request, 60s);
  }
};

TEST_F(ClaudeThroughTheHub, ASessionsTurnIsFollowedLiveThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(enroll());
  auto daemon = start({}, "daemon");
  ASSERT_TRUE(wait_for_text(daemon.out, "darezazivuv running, reachable through the hub only"))
      << text(daemon.out) << text(daemon.err);
  auto side = hub_.accepted();
  ASSERT_NE(side, nullptr) << text(daemon.out);

  const fs::path work = root_ / "work";
  fs::create_directories(work);
  const auto created =
      post(side, "/api/v1/sessions", nlohmann::json{{"cwd", work.string()}, {"model", "opus"}}.dump());
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200u) << created->body;
  const std::string base = "/api/v1/sessions/" + nlohmann::json::parse(created->body).at("session_id").get<std::string>();

  HubRequest events;
  events.path = base + "/events?from_seq=1";
  auto stream = hub_.open(side, events);
  ASSERT_NE(stream, nullptr);
  std::string received;
  ASSERT_TRUE(read_until(stream, received, "event: turn\n", 0, 30s)) << received;
  EXPECT_EQ(stream->status, 200u);

  // A turn whose answer the model holds back: its user message and the
  // start of the answer come through while the turn is still going.
  const auto held = post(side, base + "/messages", nlohmann::json{{"text", "ZQ_SLOW through the hub"}}.dump());
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->status, 200u) << held->body;
  const auto held_seq = nlohmann::json::parse(held->body).at("seq").get<std::int64_t>();
  const std::string held_frame = "id: " + std::to_string(held_seq) + "\n";
  ASSERT_TRUE(read_until(stream, received, held_frame)) << received;
  ASSERT_TRUE(read_until(stream, received, "event: delta\n", received.find(held_frame))) << received;
  EXPECT_EQ(received.find(R"("type":"turn_completed")"), std::string::npos) << received;
  const auto interrupted = post(side, base + "/interrupt", "");
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->status / 100, 2u) << interrupted->status << " " << interrupted->body;
  ASSERT_TRUE(read_until(stream, received, R"("type":"turn_completed")")) << received;

  // A turn answered in full.
  const std::size_t before_answer = received.size();
  const auto sent = post(side, base + "/messages", nlohmann::json{{"text", "ZQ_ECHO through the hub"}}.dump());
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->status, 200u) << sent->body;
  ASSERT_TRUE(read_until(stream, received, "heard: ZQ_ECHO through the hub", before_answer)) << received;
  ASSERT_TRUE(read_until(stream, received, R"("type":"turn_completed")", before_answer)) << received;
  EXPECT_NE(received.find(R"("type":"assistant_message")", before_answer), std::string::npos) << received;
  EXPECT_FALSE(stream->finished());

  // The stop ends the stream and the connection in order.
  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(wait_exit(daemon.pid), 0) << text(daemon.err);
  EXPECT_EQ(text(daemon.err), "");
}

}  // namespace
