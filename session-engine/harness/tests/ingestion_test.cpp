/*
 * Tests what the harness actor does with each event that it ingests from the agent. The tests with
 * an empty script call `ingest_driver_event` directly on an actor whose agent was never started,
 * and check the order of log and live notifications, that a failed append is rolled back, that
 * allocation per streamed delta stays flat, how init events are handled, and when a model fallback
 * sticks. The last two tests spawn the actor over a scripted agent, and check that an exit or a
 * stop in the middle of a turn ends with an `AgentError` and leaves no process behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/harness/tests/allocation_counter.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/db/connection.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

// Decodes the JSON as the driver would decode a line from claude.
claude::Event event_of(const json& value) { return claude::decode_event(value); }

// A complete assistant message with text and usage, reused as the event that fails to append and
// as a turn the agent begins.
const json kAssistant = {
    {"type", "assistant"},
    {"message",
     {{"model", "claude-sonnet-4-5"},
      {"id", "msg_01A"},
      {"type", "message"},
      {"role", "assistant"},
      {"content", {{{"type", "text"}, {"text", "hello there"}}}},
      {"stop_reason", nullptr},
      {"stop_sequence", nullptr},
      {"usage", {{"input_tokens", 3}, {"output_tokens", 5}}}}},
    {"parent_tool_use_id", nullptr},
    {"session_id", "6f1c2a0e-3b7d-4c1e-9a55-0d1e2f3a4b5c"},
    {"uuid", "9d0b8d59-0000-4000-8000-000000000001"}};

// When `version` is empty, the event has no `claude_code_version` member at all.
json init_event(const char* session, std::optional<const char*> version) {
  json value = {{"type", "system"},     {"subtype", "init"},         {"cwd", "/w"},
                {"session_id", session}, {"tools", json::array()},   {"model", "claude-sonnet-4-5"},
                {"permissionMode", "default"}};
  if (version) value["claude_code_version"] = *version;
  return value;
}

class Ingestion : public HarnessFixture {};

TEST_F(Ingestion, TheLogHearsOfAnEventBeforeTheLiveListeners) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  // Both receivers are made before anything is ingested, so each one sees the event.
  auto log_events = log_->subscribe();
  auto live = actor.subscribe_live();
  run([&]() -> boost::asio::awaitable<void> {
    auto ingested = co_await actor.ingest_driver_event(event_of(kAssistant));
    CO_ASSERT_TRUE(ingested.has_value());
    // `try_recv` does not wait: both updates must already be there once the ingest returns.
    auto update = live.try_recv();
    CO_ASSERT_TRUE(update.has_value());
    // By the time the live update exists, the log's readers were told.
    auto stored = log_events.try_recv();
    CO_ASSERT_TRUE(stored.has_value());
    // The live update carries the sequence number that the actor assigned last.
    EXPECT_EQ(update->last_seq, actor.last_seq());
    EXPECT_GT(actor.last_seq(), 0);
    EXPECT_TRUE(std::holds_alternative<claude::AssistantEvent>(update->event));
  });
}

// A failed append must leave the tracker, the sequence number and the live listeners exactly as
// they were, so that the retry produces the batch a clean run would.
TEST_F(Ingestion, AFailedAppendLeavesTheTrackerAsBeforeSoARedeliveryGivesTheSameBatch) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  auto live = actor.subscribe_live();
  const auto message_start = event_of(
      {{"type", "stream_event"},
       {"event",
        {{"type", "message_start"},
         {"message",
          {{"model", "claude-sonnet-4-5"}, {"id", "msg_01A"}, {"type", "message"},
           {"role", "assistant"}, {"content", json::array()}, {"stop_reason", nullptr},
           {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}},
       {"session_id", "s"},
       {"parent_tool_use_id", nullptr},
       {"uuid", "9d0b8d59-0000-4000-8000-000000000002"}});
  // What a tracker that never saw the failed delivery makes of the events.
  session_log::import::Tracker fresh;
  (void)fresh.track_event(message_start);
  const auto expected = fresh.track_event(event_of(kAssistant));
  ASSERT_FALSE(expected.empty());

  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(message_start)).has_value());
    // Copied here to compare with the tracker's state after the failed append.
    const auto before = actor.tracker().streams;
    CO_ASSERT_TRUE(!before.empty());
    const auto seq_before = actor.last_seq();
    (void)live.try_recv();

    // Installs a trigger that makes every insert into `events` fail.
    block_appends(true);
    auto failed = co_await actor.ingest_driver_event(event_of(kAssistant));
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().message(), "failed to append canonical event batch");
    EXPECT_TRUE(actor.tracker().streams == before) << "the tracker kept the lost event";
    EXPECT_EQ(actor.last_seq(), seq_before);
    // No live update may be sent for an event that the log failed to store.
    EXPECT_TRUE(live.try_recv().is_empty()) << "clients saw an event the log does not hold";

    // Drops the trigger so that the same event can be delivered again.
    block_appends(false);
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event_of(kAssistant))).has_value());
  });
  // The last `expected.size()` stored events must equal the fresh tracker's batch, payload by
  // payload.
  auto stored = log_->events_from(0);
  ASSERT_TRUE(stored);
  ASSERT_GE(stored.value().size(), expected.size());
  const auto tail = std::vector<session_log::LogEvent>(stored.value().end() - expected.size(),
                                                       stored.value().end());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tail[i].payload, expected[i].payload) << "event " << i;
  }
}

// A tool input streamed in small deltas: what the actor allocates for a
// delta must not grow with the input already streamed, or a long message
// costs quadratic time (putting the tracker back after a failed append once
// meant copying it, every streamed text with it, before every event).
TEST_F(Ingestion, ALateDeltaOfALongMessageCostsNoMoreThanAnEarlyOne) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  // Wraps one step of the streaming API in a claude `stream_event` line.
  const auto stream_event = [](json step) {
    return event_of({{"type", "stream_event"}, {"event", std::move(step)}, {"session_id", "s"},
                     {"parent_tool_use_id", nullptr}});
  };
  // Opens a `tool_use` block at index 0, which the deltas below extend.
  const auto start = stream_event({{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "Write"}, {"input", json::object()}}}});
  // Each delta adds the same 10 characters to block 0's input.
  const auto delta = stream_event(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "0123456789"}}}});
  // 20000 deltas × 10 characters = 200000 characters.
  constexpr int kDeltas = 20000;  // 200 kB of input
  // Bytes are summed over the first 1000 deltas and over the last 1000, and the two sums are
  // compared.
  constexpr int kWindow = 1000;
  std::uint64_t first = 0, last = 0;
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.ingest_driver_event(start)).has_value());
    for (int i = 0; i < kDeltas; ++i) {
      // `bytes_allocated` is read before and after each ingest, so `spent` counts only what that
      // one delta cost.
      const std::uint64_t before = bytes_allocated();
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(delta)).has_value());
      const std::uint64_t spent = bytes_allocated() - before;
      if (i < kWindow) first += spent;
      if (i >= kDeltas - kWindow) last += spent;
    }
  });
  // All 200000 characters are held in block 0; the bound below allows the last window twice the
  // first window's bytes, plus 8 × 200000 = 1600000 bytes for the growing text's reallocations.
  ASSERT_EQ(actor.tracker().streams.at(std::nullopt).blocks.at(0).partial_json.size(), 10u * kDeltas);
  // The text itself grows by doubling: allow for a few of its reallocations.
  EXPECT_LT(last, 2 * first + 8u * 10u * kDeltas) << "first " << first << " bytes, last " << last;
}

// Three inits: "up-1" and "up-2" both with version 2.1.0, then "up-3" with no version at all.
TEST_F(Ingestion, InitRecordsTheUpstreamIdAndPublishesAVersionOnlyWhenItChanges) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  auto live = actor.subscribe_live();
  run([&]() -> boost::asio::awaitable<void> {
    for (const auto& event : {init_event("up-1", "2.1.0"), init_event("up-2", "2.1.0"),
                              init_event("up-3", std::nullopt)}) {
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(event_of(event))).has_value());
    }
  });
  // The upstream id follows the last init, even though that init had no version.
  EXPECT_EQ(actor.upstream_session_id(), std::optional<std::string>("up-3"));
  // An init without a version leaves the version that was already published.
  EXPECT_EQ(cells_->harness_version.get(), std::optional<std::string>("2.1.0"));
  auto row = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row.value().has_value());
  EXPECT_EQ(row.value()->claude_session_id, std::optional<std::string>("up-3"));
  // One version update, then the three init events themselves.
  int versions = 0, inits = 0;
  // Drains every live update that the three ingests sent.
  for (;;) {
    auto update = live.try_recv();
    if (!update.has_value()) break;
    const auto* system = std::get_if<claude::SystemEvent>(&update->event);
    // Every update in this test has to be a system event.
    ASSERT_NE(system, nullptr);
    if (std::holds_alternative<claude::HarnessVersion>(*system)) ++versions;
    if (std::holds_alternative<claude::SystemInit>(*system)) ++inits;
  }
  // The second init repeats 2.1.0 and the third has no version, so only the first one publishes a
  // version.
  EXPECT_EQ(versions, 1);
  EXPECT_EQ(inits, 3);
}

// A fallback replaces the launch model and the catalog's model only for a claude session whose
// fallback has session scope or no scope at all.
TEST_F(Ingestion, OnlyASessionWideFallbackReplacesTheModel) {
  struct Case {
    const char* name;
    harness::Driver driver;
    std::optional<std::string> scope;
    // Where a case expects "claude-first", the fallback did not stick.
    std::optional<std::string> model;  // the launch model afterwards
  };
  const std::vector<Case> cases = {
      {"session scope", harness::Driver::claude, "session", "claude-fallback"},
      {"no scope counts as the session", harness::Driver::claude, std::nullopt, "claude-fallback"},
      {"turn scope", harness::Driver::claude, "turn", "claude-first"},
      {"a codex session keeps its model", harness::Driver::codex, "session", "claude-first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "claude", json::array());
    auto config = claude_config(agent);
    // The codex case reuses the claude config with only the driver changed, so its launch model is
    // still set.
    config.driver = c.driver;
    config.launch.model = "claude-first";
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    json fallback = {{"type", "system"}, {"subtype", "model_refusal_fallback"},
                     {"original_model", "claude-first"}, {"fallback_model", "claude-fallback"}};
    // Left out in the "no scope" case, so the event has no `scope` member.
    if (c.scope) fallback["scope"] = *c.scope;
    run([&]() -> boost::asio::awaitable<void> {
      EXPECT_TRUE((co_await actor.ingest_driver_event(event_of(fallback))).has_value());
    });
    EXPECT_EQ(actor.launch_model(), c.model);
    auto row = session_log::catalog::session(*catalog_, session_id_);
    ASSERT_TRUE(row && row.value());
    // The catalog holds the fallback model exactly when the launch model became the fallback.
    EXPECT_EQ(row.value()->model == std::optional<std::string>("claude-fallback"),
              c.model == std::optional<std::string>("claude-fallback"));
    // Clears the stored model and restarts `ioc_`, which `run` left stopped, so that the next case
    // starts clean.
    ASSERT_TRUE(session_log::catalog::set_model(*catalog_, session_id_, std::nullopt));
    ioc_.restart();
  }
}

}  // namespace
}  // namespace harness_test

namespace harness_test {
namespace {

// The agent reads one line, writes an init and an assistant message, then exits without finishing
// the turn.
TEST_F(Ingestion, WhatTheAgentWritesReachesTheLogAndItsEndTakesTheProcessOut) {
  ScriptedAgent agent(root(), "claude",
                      json::array({{{"read", 1}},
                                   {{"write", init_event("agent-conversation", "2.1.0")}},
                                   {{"write", kAssistant}},
                                   {{"exit", 0}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    // The end of the agent's output takes the process out of service.
    EXPECT_TRUE(co_await eventually([&] { return !cells_->process_running.load(); }));
    actor.stop();
  });
  auto row = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(row && row.value());
  // Taken from the `session_id` of the agent's init.
  EXPECT_EQ(row.value()->claude_session_id, std::optional<std::string>("agent-conversation"));
  auto stored = log_->events_from(0);
  ASSERT_TRUE(stored);
  bool init_stored = false;
  for (const auto& event : stored.value()) {
    init_stored |= event.payload.get_if<session_log::EventPayload::SessionInit>() != nullptr;
  }
  EXPECT_TRUE(init_stored) << "the agent's init never reached the log";
  // Expects at least three events, so that the assistant's text is stored along with the init.
  EXPECT_GE(stored.value().size(), 3u) << "the assistant's text never reached the log";
  // The turn the assistant had begun is recorded as cut short by the exit.
  const auto* error = stored.value().back().payload.get_if<session_log::EventPayload::AgentError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "The agent stopped before the turn finished");
  EXPECT_EQ(error->detail, std::optional<std::string>("session process exited before the active turn completed"));
  EXPECT_EQ(error->kind, std::optional<std::string>("process_stopped"));
  // The version that the agent's init published is cleared once its process is gone.
  EXPECT_EQ(cells_->harness_version.get(), std::nullopt) << "the version outlived its process";
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  // `group_alive` signals the process group with signal 0, so this fails if any member of it
  // remains.
  EXPECT_FALSE(group_alive(runs[0].pid));
}

// Once its script ends, the agent reads standard input until it ends, so it keeps running until
// the actor stops it.
TEST_F(Ingestion, StoppingTheActorDuringATurnRecordsTheTurnCutShort) {
  ScriptedAgent agent(root(), "claude", json::array({{{"read", 1}}, {{"write", kAssistant}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    // Waits until the assistant event is stored, so the turn is under way before the stop.
    EXPECT_TRUE(co_await eventually([&] {
      auto events = log_->events_from(0);
      return events && !events.value().empty();
    }));
    actor.stop();
    co_await actor.wait_stopped();
  });
  auto stored = log_->events_from(0);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored.value().empty());
  const auto* error = stored.value().back().payload.get_if<session_log::EventPayload::AgentError>();
  ASSERT_NE(error, nullptr);
  // A stop gives "session harness stopped", where an exit gives the detail about the process
  // exiting.
  EXPECT_EQ(error->detail, std::optional<std::string>("session harness stopped"));
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

}  // namespace
}  // namespace harness_test
