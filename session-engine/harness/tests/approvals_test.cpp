/*
 * Tests how the harness actor handles claude's tool-permission requests: which calls run without
 * asking, how repeated ids and withdrawals are logged, how a stop withdraws open approvals, how a
 * person's decision is sent to claude and then logged, and how upload read grants come from the
 * catalog. Each test builds a HarnessActor over a ScriptedAgent from HarnessFixture, drives it
 * inside run(), then checks the session log through logged<Payload>() and the lines the agent read
 * on its stdin. Tests that loop over cases give each case its own agent name and call
 * ioc_.restart() so the next run() can use the io_context again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/uploads.hpp"

namespace harness_test {
namespace approvals_test {
namespace {

using nlohmann::json;
using LogEventAnswer = support::Result<session_log::LogEvent>;

// Wraps a tool request in the control_request envelope claude sends, with subtype can_use_tool,
// and decodes it as the actor receives it from the process. The caller supplies tool_name, input
// and any other fields; a subtype already in `request` is overwritten.
claude::Event permission_request(const std::string& id, const json& request) {
  json fields = request;
  fields["subtype"] = "can_use_tool";
  return claude::decode_event({{"type", "control_request"}, {"request_id", id}, {"request", fields}});
}

// Lays out one upload (uploads/a.txt), one file outside uploads (other.txt), and a symlink
// link.txt to the upload, so the read checks can be tried with relative paths, links, dot-dot and
// files never uploaded.
class Approvals : public HarnessFixture {
 protected:
  Approvals() {
    std::filesystem::create_directories(work_dir() / "uploads");
    std::ofstream(work_dir() / "uploads" / "a.txt") << "granted";
    std::ofstream(work_dir() / "other.txt") << "not granted";
    std::filesystem::create_symlink(work_dir() / "uploads" / "a.txt", work_dir() / "link.txt");
  }

  // Reads the whole session log from offset 0; a failed read marks the test failed and gives an
  // empty list, so callers still run.
  std::vector<session_log::LogEvent> events() {
    auto all = log_->events_from(0);
    EXPECT_TRUE(all) << all.error();
    return all ? std::move(all).value() : std::vector<session_log::LogEvent>{};
  }

  // The payloads of type Payload in log order; every other event is skipped.
  template <class Payload>
  std::vector<Payload> logged() {
    std::vector<Payload> out;
    for (const auto& event : events()) {
      if (const auto* payload = event.payload.template get_if<Payload>()) out.push_back(*payload);
    }
    return out;
  }
};

// Which tool calls run without a person's say, and what each decision leaves.
TEST_F(Approvals, OnlyAGrantedReadOrSkippedPermissionsRunWithoutAsking) {
  // `ask` says whether the request must stay pending for a person; when false the actor answers
  // allow by itself.
  struct Case {
    const char* name;
    json request;
    bool skip_permissions;
    bool ask;
  };
  const std::string granted_absolute = (work_dir() / "uploads" / "a.txt").string();
  // The NUL case builds its string with an explicit length of 30 (13 bytes of "uploads/a.txt", the
  // NUL, then 16 bytes of "/../../other.txt"), so the bytes after the NUL stay in the path and the
  // call must still be asked. The lowercase "read" case shows tool names are matched exactly, and
  // the last case shows requires_user_interaction is asked even with permissions skipped.
  const std::vector<Case> cases = {
      {"a granted upload read by a relative path",
       {{"tool_name", "Read"}, {"input", {{"file_path", "uploads/a.txt"}}}}, false, false},
      {"a granted upload read through a link",
       {{"tool_name", "Read"}, {"input", {{"file_path", "link.txt"}}}}, false, false},
      {"a granted upload read with dot-dot",
       {{"tool_name", "Read"}, {"input", {{"file_path", "uploads/../uploads/a.txt"}}}}, false, false},
      {"a path that goes on past a NUL byte after a granted upload",
       {{"tool_name", "Read"},
        {"input", {{"file_path", std::string("uploads/a.txt\0/../../other.txt", 30)}}}},
       false, true},
      {"a file that was never uploaded",
       {{"tool_name", "Read"}, {"input", {{"file_path", "other.txt"}}}}, false, true},
      {"a path that does not exist",
       {{"tool_name", "Read"}, {"input", {{"file_path", "missing.txt"}}}}, false, true},
      {"a path that does not exist, permissions skipped",
       {{"tool_name", "Read"}, {"input", {{"file_path", "missing.txt"}}}}, true, false},
      {"another tool", {{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}, false, true},
      {"another tool, permissions skipped",
       {{"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}, true, false},
      {"the tool name is compared exactly",
       {{"tool_name", "read"}, {"input", {{"file_path", granted_absolute}}}}, false, true},
      {"a path that is not text",
       {{"tool_name", "Read"}, {"input", {{"file_path", 7}}}}, false, true},
      {"user interaction is always asked for, granted and skipped alike",
       {{"tool_name", "Read"},
        {"input", {{"file_path", granted_absolute}}},
        {"requires_user_interaction", true}},
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case index makes each request id and agent name distinct, for example the third case
    // gets "perm-2".
    const std::string id = "perm-" + std::to_string(&c - cases.data());
    ScriptedAgent agent(root(), "claude-" + std::to_string(&c - cases.data()), json::array());
    auto config = claude_config(agent);
    config.launch.skip_permissions = c.skip_permissions;
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      // The grant is made before the process starts, so the request arrives with the upload
      // already readable.
      co_await actor.grant_upload_read((work_dir() / "uploads" / "a.txt").string());
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(permission_request(id, c.request))).has_value());
      // An asked call stays in pending_approvals under its id; an allowed one leaves no entry.
      EXPECT_EQ(actor.pending_approvals().count(id), c.ask ? 1u : 0u);
      // Closing claude's input lets it read all it was sent before it ends.
      EXPECT_TRUE(co_await actor.retire_process());
      co_await actor.stop_process("test over");
    });
    // The log holds exactly one ApprovalRequested for an asked call and none for one the actor
    // allowed by itself.
    std::vector<std::string> requested;
    for (const auto& r : logged<session_log::EventPayload::ApprovalRequested>()) {
      requested.push_back(r.request_id);
    }
    EXPECT_EQ(std::count(requested.begin(), requested.end(), id), c.ask ? 1 : 0);
    // An asked call leaves claude with one stdin line, since nobody answered; an allowed one adds
    // a second, the allow control_response that echoes the request's input unchanged as
    // updatedInput.
    const auto lines = agent.runs().at(0).stdin_values();
    if (c.ask) {
      EXPECT_EQ(lines.size(), 1u) << "an asked call is answered by nobody but a person";
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], (json{{"type", "control_response"},
                                {"response",
                                 {{"subtype", "success"},
                                  {"request_id", id},
                                  {"response",
                                   {{"behavior", "allow"}, {"updatedInput", c.request["input"]}}}}}}));
    }
    ioc_.restart();
  }
}

// Two requests share id p1, so the later Write request replaces the Bash one and the session
// reports "unanswered approvals" as its only busy reason. Of three cancels, only the first p1 logs
// a withdrawal: the repeat finds nothing open and "never-asked" was never open, yet both still
// succeed.
TEST_F(Approvals, ARepeatedIdKeepsTheLaterRequestAndAWithdrawalIsRecordedOnce) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    for (const char* tool : {"Bash", "Write"}) {
      auto event = permission_request("p1", {{"tool_name", tool}, {"input", json::object()}});
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
    }
    CO_ASSERT_TRUE(actor.pending_approvals().size() == 1u);
    EXPECT_EQ(actor.pending_approvals().at("p1").tool_name, "Write");
    EXPECT_EQ(harness::busy_reasons(actor.busy_state()),
              std::vector<std::string_view>{"unanswered approvals"});
    for (const char* id : {"p1", "p1", "never-asked"}) {
      auto cancel = claude::decode_event({{"type", "control_cancel_request"}, {"request_id", id}});
      CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(cancel))).has_value());
    }
    EXPECT_TRUE(actor.pending_approvals().empty());
    EXPECT_TRUE(harness::busy_reasons(actor.busy_state()).empty());
  });
  const auto withdrawn = logged<session_log::EventPayload::ApprovalWithdrawn>();
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].request_id, "p1");
  EXPECT_EQ(withdrawn[0].reason, "the agent withdrew the request");
}

// The log is shared across both iterations, so `before` counts withdrawals already logged and each
// iteration checks only the two it adds.
TEST_F(Approvals, AStopWithdrawsEveryOpenApprovalWithOrWithoutAProcess) {
  for (bool with_process : {false, true}) {
    SCOPED_TRACE(with_process ? "with a process" : "without a process");
    ScriptedAgent agent(root(), with_process ? "claude-a" : "claude-b", json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    const auto before = logged<session_log::EventPayload::ApprovalWithdrawn>().size();
    run([&]() -> boost::asio::awaitable<void> {
      if (with_process) CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      for (const char* id : {"s1", "s2"}) {
        auto event = permission_request(id, {{"tool_name", "Bash"}, {"input", json::object()}});
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
      }
      // The stop withdraws s1 and s2 with reason "the agent process stopped" whether or not a
      // process was running.
      co_await actor.stop_process("session harness stopped");
      EXPECT_TRUE(actor.pending_approvals().empty());
      // A later withdrawal of the same request finds nothing to record.
      co_await actor.persist_withdrawn_approval("s1", "the agent withdrew the request");
    });
    const auto withdrawn = logged<session_log::EventPayload::ApprovalWithdrawn>();
    ASSERT_EQ(withdrawn.size(), before + 2);
    std::set<std::string> ids;
    // Walks only the entries this iteration added.
    for (auto it = withdrawn.begin() + static_cast<std::ptrdiff_t>(before); it != withdrawn.end(); ++it) {
      EXPECT_EQ(it->reason, "the agent process stopped");
      ids.insert(it->request_id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2"}));
    ioc_.restart();
  }
}

// A person's decision as claude receives it, and as the log records it.
TEST_F(Approvals, ADecisionIsDeliveredThenRecorded) {
  // `sent` is the inner "response" object claude receives, compared whole.
  struct Case {
    const char* name;
    bool open;  // the request is an open approval
    bool allow;
    std::optional<json> updated_input;
    std::optional<json> updated_permissions;
    std::optional<std::string> message;
    json sent;  // the "response" claude receives
  };
  const json input = {{"command", "make"}};
  // Nested answers are flattened by joining their strings with ", ": ["red", 3, "blue"] becomes
  // "red, blue" (the number is dropped) and an empty object becomes "".
  const json questions = {{"answers",
                           {{"Which?", {{"answers", json::array({"red", 3, "blue"})}}},
                            {"Why?", json::object()}}}};
  // When no request is open there is no input to fall back on, so allow carries no updatedInput.
  // Deny without a message sends "Denied by user", and deny ignores any updated input.
  const std::vector<Case> cases = {
      {"allow sends the request's own input", true, true, std::nullopt, std::nullopt, std::nullopt,
       {{"behavior", "allow"}, {"updatedInput", input}}},
      {"allow with the client's input and permissions", true, true, json{{"command", "make -j2"}},
       json::array({{{"type", "addRules"}}}), std::nullopt,
       {{"behavior", "allow"},
        {"updatedInput", {{"command", "make -j2"}}},
        {"updatedPermissions", json::array({{{"type", "addRules"}}})}}},
      {"allow with answered questions sends them flattened", true, true, questions, std::nullopt,
       std::nullopt, {{"behavior", "allow"}, {"updatedInput", {{"answers", {{"Which?", "red, blue"}, {"Why?", ""}}}}}}},
      {"allow of a request that is not open sends no input", false, true, std::nullopt,
       std::nullopt, std::nullopt, {{"behavior", "allow"}}},
      {"deny without a reason", true, false, std::nullopt, std::nullopt, std::nullopt,
       {{"behavior", "deny"}, {"message", "Denied by user"}}},
      {"deny with a reason, the input ignored", true, false, json{{"x", 1}}, std::nullopt,
       "not now", {{"behavior", "deny"}, {"message", "not now"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent(root(), "claude-" + std::to_string(&c - cases.data()), json::array());
    harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
    // The shared reply state lets the test await the reply after respond_approval has returned.
    auto state = std::make_shared<support::detail::ReplyState<LogEventAnswer>>();
    std::optional<LogEventAnswer> answer;
    const auto decided_before = logged<session_log::EventPayload::ApprovalDecided>().size();
    const auto withdrawn_before = logged<session_log::EventPayload::ApprovalWithdrawn>().size();
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      if (c.open) {
        auto event = permission_request("d1", {{"tool_name", "Bash"}, {"input", input}});
        CO_ASSERT_TRUE((co_await actor.ingest_driver_event(std::move(event))).has_value());
      }
      // "ana" is the decider and is expected back in the logged ApprovalDecided.
      harness::RespondApproval decision{"d1",      c.allow,   c.updated_input, c.updated_permissions,
                                        c.message, "ana", support::Reply<LogEventAnswer>(state)};
      co_await actor.respond_approval(std::move(decision));
      answer = co_await state->slot.wait();
      EXPECT_TRUE(actor.pending_approvals().empty());
      EXPECT_TRUE(actor.has_process());
      EXPECT_TRUE(co_await agent_read(agent, 2));
      co_await actor.stop_process("test over");
    });
    const auto lines = agent.runs().at(0).stdin_values();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["response"]["request_id"], "d1");
    EXPECT_EQ(lines[1]["response"]["response"], c.sent);
    const auto decided = logged<session_log::EventPayload::ApprovalDecided>();
    // Exactly one ApprovalDecided is added, whether or not the request was open.
    ASSERT_EQ(decided.size(), decided_before + 1);
    EXPECT_EQ(decided.back().request_id, "d1");
    EXPECT_EQ(decided.back().behavior, c.allow ? "allow" : "deny");
    EXPECT_EQ(decided.back().decider, std::optional<std::string>("ana"));
    EXPECT_EQ(decided.back().message, c.message);
    // The reply carries the same ApprovalDecided event that was logged.
    ASSERT_TRUE(answer && answer->has_value());
    const auto* answered = answer->value().payload.get_if<session_log::EventPayload::ApprovalDecided>();
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->behavior, decided.back().behavior);
    // A decided approval has left pending_approvals, so the later stop withdraws nothing.
    EXPECT_EQ(logged<session_log::EventPayload::ApprovalWithdrawn>().size(), withdrawn_before)
        << "the decided approval was still open at the stop";
    ioc_.restart();
  }
}

// With no process the decision cannot be delivered: the reply is an error naming that cause and no
// ApprovalDecided is logged.
TEST_F(Approvals, ADecisionWithoutAProcessIsNotRecorded) {
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  auto state = std::make_shared<support::detail::ReplyState<LogEventAnswer>>();
  std::optional<LogEventAnswer> answer;
  run([&]() -> boost::asio::awaitable<void> {
    harness::RespondApproval decision{"d2",         true,         std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, support::Reply<LogEventAnswer>(state)};
    co_await actor.respond_approval(std::move(decision));
    answer = co_await state->slot.wait();
  });
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error().full(), "failed to deliver approval response: session has no running process");
  EXPECT_TRUE(logged<session_log::EventPayload::ApprovalDecided>().empty());
}

// The catalog holds three upload rows: two point at the same kept file, and one at a file deleted
// before the actor lists grants. Only the canonical kept path is granted, once, so duplicate rows
// collapse and missing files are dropped.
TEST_F(Approvals, TheCatalogsUploadsAreGrantedWhenTheActorStarts) {
  const auto kept = work_dir() / "uploads" / "a.txt";
  const auto gone = work_dir() / "uploads" / "gone.txt";
  std::ofstream(gone) << "soon deleted";
  auto row = [&](const char* blob, const char* name, const std::filesystem::path& path) {
    return session_log::UploadRow{session_id_, blob, name, "text/plain", 1, path.string(),
                                  "2026-01-01T00:00:00Z"};
  };
  ASSERT_TRUE(session_log::catalog::insert_upload(*catalog_, row("b1", "a.txt", kept)));
  ASSERT_TRUE(session_log::catalog::insert_upload(*catalog_, row("b2", "a-again.txt", kept)));
  ASSERT_TRUE(session_log::catalog::insert_upload(*catalog_, row("b3", "gone.txt", gone)));
  std::filesystem::remove(gone);

  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> { co_await actor.list_upload_read_grants(); });
  EXPECT_EQ(actor.upload_read_grants(), (harness::UploadReadGrants{std::filesystem::canonical(kept)}));
}

// A reopened session keeps the grants of its earlier uploads: the agent's
// read of one is allowed without asking.
TEST_F(Approvals, AStartedActorAllowsReadsOfTheUploadsTheCatalogHolds) {
  const auto upload = work_dir() / "uploads" / "a.txt";
  ASSERT_TRUE(session_log::catalog::insert_upload(
      *catalog_, session_log::UploadRow{session_id_, "b1", "a.txt", "text/plain", 7,
                                        upload.string(), "2026-01-01T00:00:00Z"}));
  const json request = {{"type", "control_request"},
                        {"request_id", "read-1"},
                        {"request",
                         {{"subtype", "can_use_tool"},
                          {"tool_name", "Read"},
                          {"input", {{"file_path", upload.string()}}}}}};
  // A Read of a path the catalog lists as an upload is answered allow under the request's own id,
  // with no person asked.
  const json answer = claude_answer_to(request);
  EXPECT_EQ(answer["response"]["request_id"], "read-1");
  EXPECT_EQ(answer["response"]["response"]["behavior"], "allow");
}

// Each question's "answers" list becomes its strings joined by ", ", and a non-list becomes "".
// Input whose "answers" is not an object, input with no "answers", and non-object input all pass
// through unchanged, and other keys are kept.
TEST(FlattenAnswers, EachQuestionBecomesItsAnswersJoined) {
  struct Case {
    json in;
    json out;
  };
  const std::vector<Case> cases = {
      {{{"answers", {{"q", {{"answers", json::array({"a", "b"})}}}}}, {"other", 1}},
       {{"answers", {{"q", "a, b"}}}, {"other", 1}}},
      {{{"answers", {{"q", {{"answers", "not a list"}}}}}}, {{"answers", {{"q", ""}}}}},
      {{{"answers", json::array({"x"})}}, {{"answers", json::array({"x"})}}},
      {json{{"command", "ls"}}, json{{"command", "ls"}}},
      {json("text"), json("text")},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::flatten_answers(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace approvals_test
}  // namespace harness_test
