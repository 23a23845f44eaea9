// Codex's own requests against a scripted app-server: approvals answered
// under the id codex sent, accepted without asking when permissions are
// skipped, withdrawn when codex resolves them, and tool calls answered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace codex_requests_test {
namespace {

using namespace harness_test;
using nlohmann::json;
using session_log::EventPayload;
using Actor = support::ActorRef<harness::HarnessMessage>;

// A script step that reads codex's stdin until a line with this method arrives.
json until(const char* method) { return {{"read_until", {{"method", method}}}}; }
// A JSON-RPC result line whose id is the literal "$id" string given to the scripted agent.
json answer(json result) {
  return {{"write", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", std::move(result)}}}};
}
// Adds the JSON-RPC version to any line the script writes.
json write(json line) {
  line["jsonrpc"] = "2.0";
  return {{"write", std::move(line)}};
}
// Every script here begins by answering initialize and thread/start, which opens thread "th-1" on
// model "gpt-fake". The test's own steps come after that.
json bootstrap(std::vector<json> rest) {
  json steps = json::array({until("initialize"), answer({{"userAgent", "codex/1.0.0"}}),
                            until("thread/start"),
                            answer({{"thread", {{"id", "th-1"}}}, {"model", "gpt-fake"}})});
  for (auto& step : rest) steps.push_back(std::move(step));
  return steps;
}
// The id is passed through as given, so a case can send a number or a string and check that the
// answer keeps that type.
json approval_request(json id) {
  return write(
      {{"id", std::move(id)},
       {"method", "item/commandExecution/requestApproval"},
       {"params", {{"itemId", "cmd-1"}, {"command", "rm -rf build"}, {"reason", "cleanup"}}}});
}

// The daemon's lines that answer request `id` (same value, same type).
std::vector<json> answers_to(const ScriptedAgent& agent, const json& id) {
  std::vector<json> out;
  auto runs = agent.runs();
  if (runs.empty()) return out;
  for (auto& line : runs.back().stdin_values()) {
    if (!line.contains("method") && line.contains("id") && line["id"] == id &&
        line["id"].is_string() == id.is_string()) {
      out.push_back(line);
    }
  }
  return out;
}

class CodexRequests : public HarnessFixture {
 protected:
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(1);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }
  // Each call reloads logged_ from the log, and the pointer it returns points into logged_, so it
  // stays valid only until the next find.
  template <class Payload>
  const Payload* find() {
    logged_ = events();
    for (const auto& event : logged_) {
      if (const auto* payload = event.payload.get_if<Payload>()) return payload;
    }
    return nullptr;
  }
  std::vector<session_log::LogEvent> logged_;
};

// Asks the actor to decide an approval by the id clients know it under, with the four optional
// fields left empty. A failed or timed-out ask becomes a failure describing why.
boost::asio::awaitable<support::Result<session_log::LogEvent>> respond(const Actor& actor,
                                                                       std::string request_id,
                                                                       bool allow) {
  using Answer = support::Result<session_log::LogEvent>;
  auto asked = actor.ask<Answer>(
      [&](support::Reply<Answer> reply) {
        return harness::RespondApproval{std::move(request_id), allow,        std::nullopt,
                                        std::nullopt,          std::nullopt, std::nullopt,
                                        std::move(reply)};
      },
      kWaitLimit);
  auto got = co_await std::move(asked);
  if (!got) co_return support::failure(support::describe(got.error()));
  co_return std::move(got).value();
}

TEST_F(CodexRequests, AnApprovalIsAnsweredUnderTheIdCodexSent) {
  struct Case {
    const char* name;
    json id;
    const char* request_id;  // the id as clients know it
    bool allow;
    json result;
  };
  // The client-facing id is always a string: 5 is known as "5". A string of digits must still be
  // answered as a string, and refusing gives the decision "cancel".
  const std::vector<Case> cases = {
      {"a number", 5, "5", true, {{"decision", "accept"}}},
      {"a string of digits stays a string", "12", "12", true, {{"decision", "accept"}}},
      {"a string", "a-7", "a-7", false, {{"decision", "cancel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "codex-" + std::to_string(&c - cases.data()),
                        bootstrap({approval_request(c.id), {{"read_until", {{"id", c.id}}}}}));
    auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_OK(co_await ensure_started(actor));
      EXPECT_TRUE(
          co_await eventually([&] { return find<EventPayload::ApprovalRequested>() != nullptr; }));
      auto decided = co_await respond(actor, c.request_id, c.allow);
      CO_ASSERT_OK(decided);
      EXPECT_TRUE(co_await eventually([&] { return !answers_to(agent, c.id).empty(); }));
      actor.stop();
    });
    const auto answers = answers_to(agent, c.id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], c.result);
    ioc_.restart();
  }
}

// With skip_permissions set, the actor answers "accept" by itself, and no ApprovalRequested event
// is logged.
TEST_F(CodexRequests, WithPermissionsSkippedAnApprovalIsAcceptedWithoutAsking) {
  ScriptedAgent agent(root(), "codex",
                      bootstrap({approval_request("r-1"), {{"read_until", {{"id", "r-1"}}}}}));
  auto config = codex_config(agent);
  config.launch.skip_permissions = true;
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await ensure_started(actor));
    EXPECT_TRUE(co_await eventually([&] { return !answers_to(agent, "r-1").empty(); }));
    actor.stop();
  });
  const auto answers = answers_to(agent, "r-1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], (json{{"decision", "accept"}}));
  EXPECT_EQ(find<EventPayload::ApprovalRequested>(), nullptr) << "nobody was asked";
}

// Codex withdraws request 3 itself 50 ms after sending it. The actor logs ApprovalWithdrawn with
// the id as the string "3" and sends no answer.
TEST_F(CodexRequests, AnApprovalCodexResolvesIsWithdrawn) {
  ScriptedAgent agent(
      root(), "codex",
      bootstrap({approval_request(3),
                 {{"sleep_ms", 50}},
                 write({{"method", "serverRequest/resolved"}, {"params", {{"requestId", 3}}}})}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await ensure_started(actor));
    EXPECT_TRUE(
        co_await eventually([&] { return find<EventPayload::ApprovalWithdrawn>() != nullptr; }));
    actor.stop();
  });
  const auto* withdrawn = find<EventPayload::ApprovalWithdrawn>();
  ASSERT_NE(withdrawn, nullptr);
  EXPECT_EQ(withdrawn->request_id, "3");
  EXPECT_TRUE(answers_to(agent, 3).empty()) << "a resolved request is not answered";
}

// An unknown tool still gets a result with success false and an array of content items, not a
// JSON-RPC error.
TEST_F(CodexRequests, AToolCallIsAnsweredThroughTheInProcessTools) {
  ScriptedAgent agent(
      root(), "codex",
      bootstrap({write({{"id", 9},
                        {"method", "item/tool/call"},
                        {"params", {{"tool", "no_such_tool"}, {"arguments", json::object()}}}}),
                 {{"read_until", {{"id", 9}}}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), codex_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await ensure_started(actor));
    EXPECT_TRUE(co_await eventually([&] { return !answers_to(agent, 9).empty(); }));
    actor.stop();
  });
  const auto answers = answers_to(agent, 9);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].contains("error"))
      << "a tool call is answered with a result, not refused";
  EXPECT_EQ(answers[0]["result"]["success"], false);
  EXPECT_TRUE(answers[0]["result"]["contentItems"].is_array());
}

TEST_F(CodexRequests, AToolCallAnswerThatCannotBeDeliveredInTimeStopsCodex) {
  // codex asks for a tool whose answer is larger than its input pipe holds,
  // then stops reading: the answer's write hangs past the bound.
  const std::string huge_name(1 << 20, 't');
  ScriptedAgent agent(
      root(), "codex",
      bootstrap({write({{"id", 9},
                        {"method", "item/tool/call"},
                        {"params", {{"tool", huge_name}, {"arguments", json::object()}}}}),
                 {{"sleep_ms", 600000}}}));
  auto config = codex_config(agent);
  // The bound holds codex's start too (initialize, thread/start), which a
  // loaded machine took past 300 ms; the answer's write never ends, so any
  // bound shows it stopping codex.
  config.delivery_bound = 5s;
  auto actor = harness::spawn_harness(ioc_.get_executor(), std::move(config));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_OK(co_await ensure_started(actor));
    // The pid of the single run is kept so its process group can be checked for being alive.
    const auto runs = agent.runs();
    CO_ASSERT_TRUE(runs.size() == 1u);
    // Checked while the actor runs: its own stop would kill codex anyway.
    EXPECT_TRUE(co_await eventually([&] { return !group_alive(runs[0].pid); }))
        << "codex kept running after its tool answer timed out";
    actor.stop();
  });
}

}  // namespace
}  // namespace codex_requests_test
