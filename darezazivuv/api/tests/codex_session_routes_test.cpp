// A codex session through the router, its app-server played by the scripted
// stand-in: what a turn that is still running refuses (or codex refuses for
// it), and the context usage the actor answers from the app-server's last
// token report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/tests/send_message.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-engine/tests/eventually.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Two codex providers with the same model, so a switch from cx to cx2 is refused only because a
// turn is running.
constexpr const char* kCodexProviders = R"({"version":2,"providers":{
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a","models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}},
    "cx2":{"driver":"codex","base_url":"http://y","default_model":"gpt-a","models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";

// A codex that opens a thread, takes one turn and never ends it, reports the
// turn's token usage, and refuses to interrupt it.
json codex_mid_turn(const json& usage) {
  namespace script = harness_test::codex_script;
  // After the thread and the turn start, the script writes one token-usage notification for
  // turn-1, then refuses turn/interrupt with the given message.
  json steps = script::steps(
      {script::open_thread("thread/start", {{"id", "th-1"}}, "gpt-a"),
       script::answer("turn/start", {{"turn", {{"id", "turn-1"}}}})});
  steps.push_back({{"write",
                    {{"jsonrpc", "2.0"},
                     {"method", "thread/tokenUsage/updated"},
                     {"params", {{"threadId", "th-1"}, {"turnId", "turn-1"}, {"tokenUsage", usage}}}}}});
  for (const auto& step : script::refuse("turn/interrupt", "the turn cannot stop now")) {
    steps.push_back(step);
  }
  steps.push_back({{"ignore_eof", true}});
  return steps;
}

class CodexSessionRoutes : public RouterFixture {};

TEST_F(CodexSessionRoutes, ARunningTurnRefusesCompactionAndAProviderSwitchAndReportsItsUsage) {
  // The expected figures come from last and modelContextWindow: 300 + 100 = 400 tokens of 800 is
  // 50%. The total and the provider's 1000-token window are not used.
  const json usage = {{"last", {{"inputTokens", 300}, {"outputTokens", 100}}},
                      {"total", {{"inputTokens", 9000}, {"outputTokens", 900}}},
                      {"modelContextWindow", 800}};
  harness_test::ScriptedAgent codex(dir_.path(), "codex", codex_mid_turn(usage));
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    engine.with_providers(registry(kCodexProviders));
    engine.with_codex_bin(codex.program());
    json body{{"cwd", work_dir().string()}, {"driver", "codex"}, {"provider", "cx"}};
    AWAIT_INTO(created, call(router, "POST", "/api/v1/sessions", body.dump()));
    CO_ASSERT_TRUE(created.status == 200u);
    const std::string id = json::parse(created.body, nullptr, false).value("session_id", "");
    const std::string path = "/api/v1/sessions/" + id;

    AWAIT_INTO(before, call(router, "GET", path + "/context"));
    EXPECT_EQ(before.status, 200u) << before.body;
    // Before any token report, the context is an empty object.
    EXPECT_EQ(before.body, "{}") << "no usage reported yet";
    EXPECT_TRUE(codex.runs().empty()) << "the context of a codex session never asks codex";

    const support::Uuid session = support::Uuid::parse(id).value();  // held by reference
    AWAIT_INTO(found, engine.lookup_open(session));
    CO_ASSERT_TRUE(found.has_value());
    AWAIT_INTO(sent, engine_test::send_message(**found, "keep going"));
    CO_ASSERT_TRUE(sent.has_value());

    json figures;
    // Parsing without exceptions turns a bad body into a value that is not an object, so only a
    // non-empty object counts as reported.
    auto reported = [&]() -> awaitable<bool> {
      auto asking = call(router, "GET", path + "/context");
      auto answer = co_await std::move(asking);
      figures = json::parse(answer.body, nullptr, false);
      co_return figures.is_object() && !figures.empty();
    };
    auto reporting = session_engine::testing::eventually_answer<bool>(reported, [](bool seen) { return seen; });
    CO_ASSERT_TRUE(co_await std::move(reporting));
    EXPECT_EQ(figures, (json{{"totalTokens", 400}, {"maxTokens", 800}, {"percentage", 50.0}}));

    // Each row gives the name, method, path suffix, optional body, expected status and expected
    // text. Compaction, a provider switch and an interrupt fail only because the turn runs, while
    // reimport is refused for any codex session.
    const std::vector<Exchange> cases = {
        {"compaction waits for the turn", "POST", "/compact", std::nullopt, 409,
         "cannot compact while a turn is active or queued"},
        {"a provider switch mid-turn is a failure", "PATCH", "", R"({"provider":"cx2"})", 500,
         "cannot switch codex provider while a turn is active or queued"},
        {"reimport is claude's alone", "POST", "/reimport", std::nullopt, 400,
         "reimport is not supported for codex sessions yet"},
        {"an interrupt codex refuses is a failure", "POST", "/interrupt", std::nullopt, 500,
         "codex turn/interrupt failed: codex error: the turn cannot stop now"},
    };
    auto checking = expect_answers(router, path, cases);
    co_await std::move(checking);
    // The PATCH failed, so the row still names cx.
    EXPECT_EQ(row(engine, session)->provider, "cx")
        << "a refused switch leaves the row's provider";
    // The refused requests started no second codex.
    EXPECT_EQ(codex.runs().size(), 1u);
  });
}

}  // namespace
}  // namespace api_test
