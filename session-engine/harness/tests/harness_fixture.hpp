#pragma once
// One session's worth of surroundings for the harness: a catalog with the
// session's row, a working directory, a private directory and the shared
// cells, plus a way to run a test body as a coroutine beside the actor.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "claude-agent-sdk/decode.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/tests/scripted_agent.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/eventually.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "claude-agent-sdk/decode.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/db/connection.hpp"
#include "job/tests/helpers.hpp"
#include "support/tests/run_bounded.hpp"

namespace harness_test {

using namespace std::chrono_literals;
namespace harness = session_engine::harness;

class HarnessFixture : public ::testing::Test {
 protected:
  HarnessFixture() {
    // As the daemon does: a write to a child that closed its input fails
    // with EPIPE instead of ending the test program.
    job::ignore_sigpipe();
    std::filesystem::create_directories(work_dir());
    auto opened = session_log::Catalog::open(dir_.path() / "catalog.db");
    EXPECT_TRUE(opened) << opened.error();
    catalog_ = std::make_shared<session_log::Catalog>(std::move(opened).value());
    auto log = session_log::store::connect_and_migrate(session_id_, dir_.path() / "session.db");
    EXPECT_TRUE(log) << log.error();
    log_ = std::move(log).value();
    session_log::OpenSession row{.id = session_id_, .cwd = work_dir().string()};
    EXPECT_TRUE(session_log::catalog::upsert_open_session(*catalog_, row));
  }

  std::filesystem::path work_dir() const { return dir_.path() / "work"; }
  std::filesystem::path private_dir() const { return dir_.path() / "private"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // A claude session run by `agent`.
  harness::HarnessConfig claude_config(const ScriptedAgent& agent) {
    harness::HarnessConfig config;
    config.session_id = session_id_;
    config.driver = harness::Driver::claude;
    config.cwd = work_dir();
    config.launch.program = agent.program().string();
    config.launch.permission_prompt_tool_stdio = true;
    config.blobs_dir = dir_.path() / "blobs";
    config.log = log_;
    config.catalog = catalog_;
    config.cells = cells_;
    config.private_dir = private_dir();
    return config;
  }

  // A codex session run by `agent`.
  harness::HarnessConfig codex_config(const ScriptedAgent& agent) {
    harness::HarnessConfig config = claude_config(agent);
    config.driver = harness::Driver::codex;
    config.launch = {};
    config.codex_program = agent.program();
    return config;
  }

  // Makes every insert into the session's events fail, or lets them through.
  void block_appends(bool blocked) {
    auto connection = support::db::Connection::open({.path = root() / "session.db"});
    ASSERT_TRUE(connection) << connection.error();
    const char* sql = blocked ? "CREATE TRIGGER refuse BEFORE INSERT ON events "
                                "BEGIN SELECT RAISE(FAIL, 'refused by the test'); END"
                              : "DROP TRIGGER refuse";
    ASSERT_TRUE(connection.value().execute_script(sql)) << sql;
  }

  // Runs `body` on `ioc_` until everything it started has ended.
  void run(std::function<boost::asio::awaitable<void>()> body) {
    support::testing::spawn_checked(ioc_, body());
    support::testing::run_bounded(ioc_, 2);
  }

  // Starts an actor on a claude stand-in (named `name`) that writes `line`
  // once the actor has started it and waits for the daemon's control
  // response; gives what the daemon answered, or null when no answer came.
  nlohmann::json claude_answer_to(const nlohmann::json& line, const std::string& name = "claude");

  boost::asio::io_context ioc_;
  session_engine::testing::TempDir dir_;
  support::Uuid session_id_ = support::new_uuid_v4();
  std::shared_ptr<session_log::SessionLog> log_;
  std::shared_ptr<session_log::Catalog> catalog_;
  std::shared_ptr<harness::SharedCells> cells_ = std::make_shared<harness::SharedCells>();
};

// Hands an actor the test owns the message `make(reply)` builds, as its
// mailbox loop would, and gives back the answer (none when it never came).
template <class T, class Make>
boost::asio::awaitable<std::optional<T>> ask_owned(harness::HarnessActor& actor, Make make) {
  auto state = std::make_shared<support::detail::ReplyState<T>>();
  co_await actor.dispatch(make(support::Reply<T>(state)));
  co_return co_await state->slot.wait();
}

// Every live update sent so far that `receiver` has not read.
inline std::vector<harness::LiveUpdate> drain(support::BroadcastReceiver<harness::LiveUpdate>& receiver) {
  std::vector<harness::LiveUpdate> out;
  for (auto update = receiver.try_recv(); update.has_value(); update = receiver.try_recv()) {
    out.push_back(std::move(*update));
  }
  return out;
}

// The `system` event of `update`, when it is one of type `T`.
template <class T>
const T* system_of(const harness::LiveUpdate& update) {
  const auto* system = std::get_if<claude::SystemEvent>(&update.event);
  return system ? std::get_if<T>(system) : nullptr;
}

// Runs `sql` on the database at `path` (to break a table under a test).
inline void run_sql(const std::filesystem::path& path, const char* sql) {
  auto connection = support::db::Connection::open({.path = path});
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(connection.value().execute_script(sql)) << sql;
}

// Agent events as claude writes them.
namespace agent_events {

// (No braced defaults: GCC 12 cannot keep an initializer list alive across a
// suspension, and these are called inside test coroutines.)
inline claude::Event assistant(const nlohmann::json& usage, std::optional<std::string> parent = std::nullopt,
                               const char* model = "claude-x") {
  return claude::decode_event(nlohmann::json{
      {"type", "assistant"},
      {"message",
       {{"model", model}, {"id", "msg_01A"}, {"type", "message"}, {"role", "assistant"},
        {"content", {{{"type", "text"}, {"text", "hello"}}}}, {"stop_reason", nullptr},
        {"usage", usage}}},
      {"parent_tool_use_id", parent ? nlohmann::json(*parent) : nlohmann::json(nullptr)},
      {"session_id", "s"}});
}

inline claude::Event assistant() {
  return assistant(nlohmann::json{{"input_tokens", 3}, {"output_tokens", 5}});
}

inline claude::Event result(std::optional<nlohmann::json> model_usage = std::nullopt) {
  nlohmann::json value = {{"type", "result"},     {"subtype", "success"}, {"is_error", false},
                          {"session_id", "s"},   {"duration_ms", 1},     {"num_turns", 1},
                          {"total_cost_usd", 0}};
  if (model_usage) value["modelUsage"] = *model_usage;
  return claude::decode_event(value);
}

inline claude::Event system(const char* subtype, nlohmann::json members) {
  members["type"] = "system";
  members["subtype"] = subtype;
  return claude::decode_event(members);
}

inline claude::Event init(const char* model = "claude-x", std::optional<const char*> version = "2.1.0") {
  nlohmann::json members = {{"cwd", "/w"},         {"session_id", "up"}, {"tools", nlohmann::json::array()},
                            {"model", model},      {"permissionMode", "default"}};
  if (version) members["claude_code_version"] = *version;
  return system("init", std::move(members));
}

// Two background tasks running.
inline claude::Event background_tasks() {
  return system("background_tasks_changed",
                {{"tasks", {{{"task_id", "b1"}, {"task_type", "shell"}}, {{"task_id", "b2"}}}}});
}

}  // namespace agent_events

using session_engine::testing::eventually;
using session_engine::testing::eventually_answer;
using session_engine::testing::kWaitLimit;

// Asks `actor` to start its agent and gives the outcome.
inline boost::asio::awaitable<support::Result<void>> ensure_started(
    const support::ActorRef<harness::HarnessMessage>& actor,
    std::chrono::steady_clock::duration limit = kWaitLimit) {
  auto asked = actor.ask<support::Result<void>>(
      [](support::Reply<support::Result<void>> reply) {
        return harness::EnsureStarted{std::move(reply)};
      },
      limit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

// Sends `content` as a user's message and gives the answer, or why none came.
inline boost::asio::awaitable<support::Result<session_log::LogEvent>> send_message(
    const support::ActorRef<harness::HarnessMessage>& actor, nlohmann::json content,
    bool queue = false) {
  using Answer = support::Result<session_log::LogEvent>;
  auto asked = actor.ask<Answer>(
      [&](support::Reply<Answer> reply) {
        return harness::SendContent{std::move(content), {}, std::nullopt, queue, std::move(reply)};
      },
      kWaitLimit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

// Asks `actor` the message `Message{reply}` and gives the answer, or why
// none came.
template <class T, class Message>
boost::asio::awaitable<support::Result<T>> ask_result(
    const support::ActorRef<harness::HarnessMessage>& actor) {
  auto asked = actor.ask<support::Result<T>>(
      [](support::Reply<support::Result<T>> reply) { return Message{std::move(reply)}; },
      kWaitLimit);
  auto answer = co_await std::move(asked);
  if (!answer) co_return support::failure(support::describe(answer.error()));
  co_return std::move(answer).value();
}

// `config` with each delivery to the agent bounded by `bound` and the codex
// retry's pause taking no time, for tests of what follows a delivery that
// gives up.
inline harness::HarnessConfig with_quick_retry(harness::HarnessConfig config,
                                               std::chrono::steady_clock::duration bound) {
  config.delivery_bound = bound;
  config.codex_retry_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
    co_return;
  };
  return config;
}

// Sends the rewind of a claude rollback plan as a client does: a control
// request that claude's answer settles, waited for at most `bound`.
inline boost::asio::awaitable<support::Delivered<support::Result<nlohmann::json>>> ask_rewind(
    const support::ActorRef<harness::HarnessMessage>& actor, const harness::ClaudeRewindPlan& plan,
    std::chrono::seconds bound = kWaitLimit) {
  using Answer = support::Result<nlohmann::json>;
  auto asked = actor.ask<Answer>(
      [&plan, bound](support::Reply<Answer> reply) {
        claude::OutgoingMessage request = claude::OutgoingControlRequest{
            "rewind-1", claude::RewindConversationRequest{plan.target_message_uuid,
                                                          plan.last_seen_user_message_uuid}};
        return harness::ControlRpc{harness::control_purpose::Rewind{}, "rewind-1",
                                   std::move(request), std::chrono::steady_clock::now() + bound,
                                   std::move(reply)};
      },
      bound + 10s);
  co_return co_await std::move(asked);
}

// Waits until the last run of `agent` has read at least `lines` lines.
inline boost::asio::awaitable<bool> agent_read(const ScriptedAgent& agent, std::size_t lines) {
  co_return co_await eventually([&] {
    auto runs = agent.runs();
    return !runs.empty() && runs.back().stdin_lines.size() >= lines;
  });
}

inline nlohmann::json HarnessFixture::claude_answer_to(const nlohmann::json& line,
                                                    const std::string& name) {
  ScriptedAgent agent(root(), name,
                      nlohmann::json::array({{{"read", 1}},
                                             {{"write", line}},
                                             {{"read_until", {{"type", "control_response"}}}}}));
  auto actor = harness::spawn_harness(ioc_.get_executor(), claude_config(agent));
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await ensure_started(actor)).has_value());
    EXPECT_TRUE(co_await agent_read(agent, 2));
    actor.stop();
    co_await actor.wait_stopped();
  });
  ioc_.restart();
  const auto runs = agent.runs();
  EXPECT_EQ(runs.size(), 1u);
  if (runs.size() != 1 || runs[0].stdin_lines.size() < 2) return nullptr;
  return runs[0].stdin_values()[1];
}

using session_engine::testing::expect_all_gone;
using session_engine::testing::processes_in;
using session_engine::testing::ScopedEnv;

// The stream event with which claude begins a reply: it marks a turn as running.
inline claude::Event turn_begins_event() {
  const nlohmann::json value = {
      {"type", "stream_event"},
      {"event",
       {{"type", "message_start"},
        {"message",
         {{"model", "claude-sonnet-4-5"}, {"id", "msg_turn"}, {"type", "message"},
          {"role", "assistant"}, {"content", nlohmann::json::array()}, {"stop_reason", nullptr},
          {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}}},
      {"session_id", "s"},
      {"parent_tool_use_id", nullptr},
      {"uuid", "9d0b8d59-0000-4000-8000-0000000000aa"}};
  return claude::decode_event(value);
}

// Whether process group `pid` still has a member.
inline bool group_alive(int pid) { return ::kill(-pid, 0) == 0; }

}  // namespace harness_test

// For coroutines, which cannot `return`: a failed result records its error
// and ends the coroutine.
#define CO_ASSERT_OK(result)                                              \
  do {                                                                    \
    if (!(result).has_value()) {                                          \
      ADD_FAILURE() << #result << " failed: " << (result).error().full(); \
      co_return;                                                          \
    }                                                                     \
  } while (false)

// ASSERT_FALSE for coroutines.
#define CO_ASSERT_FALSE(condition)                        \
  do {                                                    \
    if (condition) {                                      \
      ADD_FAILURE() << "expected false: " << #condition;  \
      co_return;                                          \
    }                                                     \
  } while (false)
