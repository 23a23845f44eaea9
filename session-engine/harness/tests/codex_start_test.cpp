/*
 * Tests how the harness starts a codex app-server. The pure helpers come first: they render MCP
 * servers into codex's form, build the thread/start params and read a version from a user agent.
 * The CodexStart fixture tests then run a ScriptedAgent through HarnessActor::start_process. They
 * check the argv, environment, stdin requests and visible files of the one run, plus the catalog
 * row and log events it leaves. Fixture tests share the fixture's catalog, session id and
 * io_context. Loops call ioc_.restart() after each run, because an Asio io_context that has run
 * out of work must be restarted before it runs again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "session-engine/harness/codex_bootstrap.hpp"
#include "session-engine/harness/codex_start.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/catalog/titles.hpp"

namespace harness_test {
namespace codex_start_test {

using nlohmann::json;
namespace provider = session_engine::provider;

// A thread as the scripted thread/start answer reports it. Its name becomes the session title and
// its historyMode is kept. Its path names a file that does not exist, so the watcher's recorded
// path can be checked without any rollout file.
const json kThread = {{"id", "thr-1"}, {"historyMode", "paginated"}, {"name", "Fix the parser"},
                      {"path", "/nonexistent/rollout-thr-1.jsonl"}};

// The cases pin the rendering rules. Command servers keep only command, args and env. Url servers
// move headers into http_headers, except an exact "Authorization" header of the form "Bearer
// ${VAR}", which becomes bearer_token_env_var. http_headers disappears when nothing is left in it.
TEST(CodexMcpServers, EachServerIsPassedInCodexForm) {
  struct Case {
    const char* name;
    json server;
    // Null means the whole server is dropped from the table, not rendered as null.
    json rendered;  // the server's entry; null: left out
  };
  const std::vector<Case> cases = {
      {"a command keeps args and env, drops the rest",
       {{"command", "docs"}, {"args", {"--fast"}}, {"env", {{"LEVEL", "2"}}}, {"cwd", "/srv"}},
       {{"args", {"--fast"}}, {"command", "docs"}, {"env", {{"LEVEL", "2"}}}}},
      {"null args are left out", {{"command", "docs"}, {"args", nullptr}}, {{"command", "docs"}}},
      {"a bearer header naming a variable becomes bearer_token_env_var",
       {{"url", "https://mcp.test/x"},
        {"headers", {{"Authorization", "Bearer ${MCP_TOKEN}"}, {"X-Team", "blue"}}}},
       {{"bearer_token_env_var", "MCP_TOKEN"}, {"http_headers", {{"X-Team", "blue"}}}, {"url", "https://mcp.test/x"}}},
      {"a literal token stays a header",
       {{"url", "https://mcp.test/x"}, {"headers", {{"Authorization", "Bearer abc123456"}}}},
       {{"http_headers", {{"Authorization", "Bearer abc123456"}}}, {"url", "https://mcp.test/x"}}},
      {"a lower-case header name is not looked at",
       {{"url", "https://mcp.test/x"}, {"headers", {{"authorization", "Bearer ${MCP_TOKEN}"}}}},
       {{"http_headers", {{"authorization", "Bearer ${MCP_TOKEN}"}}}, {"url", "https://mcp.test/x"}}},
      {"an empty variable name is passed as it is",
       {{"url", "https://mcp.test/x"}, {"headers", {{"Authorization", "Bearer ${}"}}}},
       {{"bearer_token_env_var", ""}, {"url", "https://mcp.test/x"}}},
      {"neither command nor url text: left out", {{"command", 7}, {"url", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each server goes in under the key "s". A dropped server expects an empty table rather than
    // {"s": null}.
    const json expected = c.rendered.is_null() ? json::object() : json{{"s", c.rendered}};
    EXPECT_EQ(harness::codex_mcp_servers_value({{"s", c.server}}), expected);
  }
}

// Dropping every entry, for example {"x": {}, "y": "text"}, still yields an empty object, not
// null.
TEST(CodexMcpServers, AllOmittedStillGiveAnEmptyTable) {
  EXPECT_EQ(harness::codex_mcp_servers_value({{"x", json::object()}, {"y", "text"}}), json::object());
}

TEST(CodexThreadParams, CarryTheInstructionsTheModelTheProviderAndTheUserInputConfig) {
  // The size and newline count pin the instruction text, so any edit to it fails here.
  EXPECT_EQ(harness::kApplyPatchInstructions.size(), 1024u);
  EXPECT_EQ(std::count(harness::kApplyPatchInstructions.begin(), harness::kApplyPatchInstructions.end(), '\n'), 32);
  EXPECT_EQ(harness::kApplyPatchInstructions.substr(0, 33), "## Editing files with apply_patch");
  // The model argument replaces the "model" already in the base params, and the provider name
  // becomes modelProvider.
  const json params = harness::codex_thread_params(
      {{"threadId", "thr-1"}, {"model", "replaced"}}, std::string("gpt-5.4"), std::string("corp"),
      {{"model_context_window", 1000}, {"features.default_mode_request_user_input", false}});
  // The given config keys are kept, but features.default_mode_request_user_input is forced from
  // false to true and tools.experimental_request_user_input is added.
  EXPECT_EQ(params, (json{{"threadId", "thr-1"},
                          {"model", "gpt-5.4"},
                          {"modelProvider", "corp"},
                          {"developerInstructions", harness::kApplyPatchInstructions},
                          {"config",
                           {{"model_context_window", 1000},
                            {"features.default_mode_request_user_input", true},
                            {"tools.experimental_request_user_input", json::object()}}}}));
  // With no model or provider, both keys are left out. A null config still gets the two user-input
  // entries, hence size 2.
  const json bare = harness::codex_thread_params(json::object(), std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(bare.contains("model"));
  EXPECT_FALSE(bare.contains("modelProvider"));
  EXPECT_EQ(bare["config"].size(), 2u);
}

// The version is the text after the slash with leading spaces skipped, up to the next space. A
// missing slash, nothing after it, or a non-string agent gives nullopt.
TEST(CodexUserAgent, TheVersionIsTheFirstWordAfterTheSlash) {
  struct Case {
    json agent;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"codex_cli_rs/0.98.0 (Debian 12; x86_64)", "0.98.0"},
      {"codex/  1.2.3", "1.2.3"},
      {"codex-no-version", std::nullopt},
      {"codex/   ", std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(harness::codex_user_agent(c.agent), c.version) << c.agent;
}

class CodexStart : public HarnessFixture {
 protected:
  // Builds a codex provider with a literal API key, one extra header and one model with a
  // 200000-token window. The model is priced only when asked.
  static provider::ProviderConfig codex_provider(bool priced) {
    provider::CodexProvider entry;
    entry.base_url = "http://127.0.0.1:9/v1";
    entry.default_model = "corp-large";
    entry.api_key = "sk-literal";
    entry.http_headers = {{"X-Team", "blue"}};
    provider::ProviderModel model;
    model.context_window = 200000;
    // The fourth field is read back as the model's output price in the provider test.
    if (priced) model.price = provider::ModelPrice{1, 0.5, std::nullopt, 4};
    entry.models = {{"corp-large", model}};
    return provider::ProviderConfig(entry);
  }

  // Where the bootstrap writes its model catalogue. The name is keyed by session id, and the file
  // is removed once the thread has opened.
  std::filesystem::path catalog_file() const {
    return private_dir() / ("fernhollow-codex-models-" + session_id_.to_string() + ".json");
  }
};

// kThread carries neither a model nor a version, so gpt-5.4 and 0.98.0 come from the scripted
// answers.
TEST_F(CodexStart, StartsTheThreadAndRecordsWhatItReported) {
  ASSERT_TRUE(session_log::catalog::set_mcp_servers(*catalog_, session_id_,
                                                    {{"docs", {{"command", "docs"}}}}));
  ScriptedAgent agent(root(), "codex", codex_script::open_thread("thread/start", kThread));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  auto live = actor.subscribe_live();
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    if (!started) { ADD_FAILURE() << started.error(); co_return; }
    EXPECT_TRUE(actor.has_process());
    EXPECT_TRUE(cells_->process_running.load());
    EXPECT_EQ(cells_->harness_version.get(), "0.98.0");
    EXPECT_EQ(actor.upstream_session_id(), "thr-1");
    EXPECT_EQ(actor.codex_model(), "gpt-5.4");
    EXPECT_EQ(actor.launch_model(), "gpt-5.4");
    EXPECT_EQ(actor.codex_history_mode(), "paginated");
    CO_ASSERT_TRUE(actor.codex_translator().has_value());
    EXPECT_EQ(actor.codex_translator()->session_id, "thr-1");
    // No provider is configured, so the prices come from codex's own table.
    EXPECT_EQ(actor.codex_translator()->prices.count("gpt-5.4"), 1u) << "codex's own prices";
    CO_ASSERT_TRUE(actor.watcher().has_value());
    EXPECT_EQ(actor.watcher()->path, "/nonexistent/rollout-thr-1.jsonl");
    EXPECT_TRUE(actor.watcher()->live);
    co_await actor.stop_process("test over");
    // Stopping the process drops the translator.
    EXPECT_FALSE(actor.codex_translator().has_value());
  });
  // The run is read after run() returns, once the process has exited.
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The servers travel with the thread's configuration, not on the command line.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"app-server"}));
  EXPECT_EQ(runs[0].cwd, work_dir().string());
  // Without a provider, no API-key variable is passed.
  EXPECT_FALSE(runs[0].env.contains("FERNHOLLOW_CODEX_PROVIDER_API_KEY"));
  // These are the requests written to codex's stdin, in order: initialize must come before
  // thread/start.
  const auto lines = runs[0].stdin_values();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"], harness::codex_initialize_params());
  const json& params = lines[1]["params"];
  EXPECT_EQ(lines[1]["method"], "thread/start");
  EXPECT_EQ(params["cwd"], work_dir().string());
  EXPECT_TRUE(params["dynamicTools"].is_array());
  EXPECT_FALSE(params.contains("model")) << "no model was selected";
  EXPECT_EQ(params["developerInstructions"], harness::kApplyPatchInstructions);
  // The MCP servers set in the catalog before the start are rendered into the thread's config.
  EXPECT_EQ(params["config"]["mcp_servers"], (json{{"docs", {{"command", "docs"}}}}));
  // The thread id is stored as claude_session_id, and the thread name fills the empty title.
  auto row = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(row.value()->claude_session_id, "thr-1");
  EXPECT_EQ(row.value()->model, "gpt-5.4");
  EXPECT_EQ(row.value()->title, "Fix the parser");
  // Starting appends exactly one event, the SessionInit carrying the model and thread id.
  auto events = log_->events_from(1);
  ASSERT_TRUE(events);
  ASSERT_EQ(events.value().size(), 1u);
  const auto* init = events.value()[0].payload.get_if<session_log::EventPayload::SessionInit>();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->model, "gpt-5.4");
  EXPECT_EQ(init->claude_session_id, "thr-1");
  // Stopping leaves no member of the process group alive.
  EXPECT_FALSE(group_alive(runs[0].pid));
}

// A provider is set but config.launch.model is not. The check runs before spawning, so no run is
// recorded and private_dir is never created.
TEST_F(CodexStart, AProviderWithoutAModelFailsBeforeAnythingIsWritten) {
  ScriptedAgent agent(root(), "codex", json::array());
  auto config = codex_config(agent);
  config.provider.emplace("corp", codex_provider(true));
  harness::HarnessActor actor(std::move(config), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "configured codex provider has no selected model");
    EXPECT_FALSE(actor.has_process());
  });
  EXPECT_TRUE(agent.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(private_dir()));
}

// The provider's secrets travel in environment variables, never in argv. Its window and prices
// replace codex's own. A model_template adds a catalogue argument, and the catalogue file exists
// only while the thread opens.
TEST_F(CodexStart, AProviderGivesItsVariablesConfigAndPricesAndTheCatalogueLivesOnlyThroughTheBootstrap) {
  // Codex's own model cache, whose entry the provider's models are based on.
  const auto codex_home = root() / "codex-home";
  std::filesystem::create_directories(codex_home);
  // The cache entry gpt-5.4 is the one model_template names, so the catalogue written for
  // corp-large is based on it.
  std::ofstream(codex_home / "models_cache.json")
      << R"({"models": [{"slug": "gpt-5.4", "context_window": 1000, "display_name": "x"}]})";
  ScopedEnv codex_home_variable("CODEX_HOME", codex_home.string());

  struct Case {
    const char* name;
    bool priced;
    bool templated;
  };
  for (const Case& c : {Case{"priced, with a catalogue", true, true}, Case{"priceless, no catalogue", false, false}}) {
    SCOPED_TRACE(c.name);
    // The middle step records the catalogue file's content between the initialize and thread/start
    // answers, and exposes it through runs[0].files.
    auto steps = codex_script::steps({codex_script::answer("initialize", {{"userAgent", "codex/1"}}),
                                      json::array({{{"record_file", catalog_file().string()}}}),
                                      codex_script::answer("thread/start", {{"thread", {{"id", "thr-p"}}}})});
    ScriptedAgent agent(root(), std::string("codex-") + (c.priced ? "a" : "b"), steps);
    auto config = codex_config(agent);
    auto entry = codex_provider(c.priced);
    // ProviderConfig holds the CodexProvider as a variant alternative, so std::get reaches it to
    // set the template.
    if (c.templated) std::get<provider::CodexProvider>(entry).model_template = "gpt-5.4";
    config.provider.emplace("corp", entry);
    config.launch.model = "corp-large";
    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await actor.start_process();
      if (!started) { ADD_FAILURE() << started.error(); co_return; }
      // The thread/start answer names no model; the launch model is used instead.
      EXPECT_EQ(actor.codex_model(), "corp-large") << "the selected model wins over the answer";
      const auto& prices = actor.codex_translator()->prices;
      if (c.priced) {
        CO_ASSERT_TRUE(prices.size() == 1u);
        EXPECT_EQ(prices.at("corp-large").output, 4);
      } else {
        EXPECT_TRUE(prices.empty()) << "a provider's table, not codex's own";
      }
      co_await actor.stop_process("test over");
    });
    const auto runs = agent.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The first configured header's value is passed as HEADER_0.
    EXPECT_EQ(runs[0].env.value("FERNHOLLOW_CODEX_PROVIDER_API_KEY", ""), "sk-literal");
    EXPECT_EQ(runs[0].env.value("FERNHOLLOW_CODEX_PROVIDER_HEADER_0", ""), "blue");
    for (const auto& arg : runs[0].argv) EXPECT_EQ(arg.find("sk-literal"), std::string::npos);
    const json params = runs[0].stdin_values().at(1)["params"];
    EXPECT_EQ(params["model"], "corp-large");
    EXPECT_EQ(params["modelProvider"], "corp");
    // The window comes from the provider's model, 200000, not from the cache's 1000.
    EXPECT_EQ(params["config"]["model_context_window"], 200000);
    if (c.templated) {
      ASSERT_EQ(runs[0].argv.size(), 3u);
      // With a template, argv grows by one argument to three, and the third points codex at the
      // catalogue file.
      EXPECT_EQ(runs[0].argv[2], "model_catalog_json=\"" + catalog_file().string() + "\"");
      const json seen = runs[0].files.at(catalog_file().string());
      ASSERT_TRUE(seen.is_string()) << "the catalogue exists while the thread opens";
      EXPECT_EQ(json::parse(seen.get<std::string>())["models"][0]["slug"], "corp-large");
    } else {
      EXPECT_EQ(runs[0].argv, std::vector<std::string>{"app-server"});
    }
    EXPECT_FALSE(std::filesystem::exists(catalog_file())) << "deleted after the bootstrap";
    // run() leaves the io_context stopped, so it is restarted before the next case.
    ioc_.restart();
  }
}

// A numeric thread id counts as no id. The start fails after spawning, so the process must be
// stopped and no upstream id kept.
TEST_F(CodexStart, ABootstrapFailureStopsTheProcessAndRemovesTheCatalogue) {
  ScriptedAgent agent(root(), "codex",
                      codex_script::steps({codex_script::answer("initialize", {{"userAgent", "codex/1"}}),
                                           codex_script::answer("thread/start", {{"thread", {{"id", 7}}}})}));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "codex thread/start returned no thread id");
    EXPECT_FALSE(actor.has_process());
    EXPECT_FALSE(cells_->process_running.load());
    EXPECT_FALSE(actor.upstream_session_id().has_value());
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

TEST_F(CodexStart, AFailedInitIngestCutsTheStartShort) {
  ScriptedAgent agent(root(), "codex", codex_script::open_thread("thread/start", kThread));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  // Blocks log appends, so writing the SessionInit fails after the thread has opened.
  block_appends(true);
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    CO_ASSERT_TRUE(!started);
    EXPECT_EQ(started.error().message(), "failed to append canonical event batch");
    // The failed append also stops the spawned process, which group_alive confirms below.
    EXPECT_FALSE(actor.has_process()) << "no process is left running unwatched";
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

// A thread name fills the title only when the user gave none and the name is non-empty.
TEST_F(CodexStart, ThreadNamesFillOnlyTitlesNobodyGave) {
  struct Case {
    const char* name;
    std::optional<std::string> user_title;
    json thread_name;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"untitled session takes the name", std::nullopt, "Fix the parser", "Fix the parser"},
      {"an empty name changes nothing", std::nullopt, "", std::nullopt},
      {"a person's title stays", "Mine", "Fix the parser", "Mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh session with its own open row, so titles from earlier cases do not
    // carry over.
    session_id_ = support::new_uuid_v4();
    session_log::OpenSession row{.id = session_id_, .cwd = work_dir().string()};
    ASSERT_TRUE(session_log::catalog::upsert_open_session(*catalog_, row));
    if (c.user_title) ASSERT_TRUE(session_log::catalog::set_user_title(*catalog_, session_id_, *c.user_title));
    // The case index from &c - cases.data() (0, 1, 2) gives each agent its own name.
    ScriptedAgent agent(root(), "codex-" + std::to_string(&c - cases.data()),
                        codex_script::open_thread("thread/start", {{"id", "t"}, {"name", c.thread_name}}));
    harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
      // This thread reports no historyMode and no path, so neither a history mode nor a watcher is
      // set.
      EXPECT_FALSE(actor.codex_history_mode().has_value());
      EXPECT_FALSE(actor.watcher().has_value()) << "a thread without a path is not watched";
      co_await actor.stop_process("test over");
    });
    auto stored = session_log::catalog::session(*catalog_, session_id_);
    ASSERT_TRUE(stored && stored.value());
    EXPECT_EQ(stored.value()->title, c.title);
    ioc_.restart();
  }
}

// retire_process returns false for codex, which means it was not graceful. It bumps
// process_generation by exactly one and keeps the translator.
TEST_F(CodexStart, RetiringCodexKillsItAndNeverCountsAsGraceful) {
  ScriptedAgent agent(root(), "codex", codex_script::open_thread("thread/start", kThread));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await actor.start_process()).has_value());
    const auto generation = actor.process_generation();
    EXPECT_FALSE(co_await actor.retire_process());
    EXPECT_FALSE(actor.has_process());
    EXPECT_EQ(actor.process_generation(), generation + 1);
    EXPECT_TRUE(actor.codex_translator().has_value()) << "retiring leaves the session's state alone";
  });
  const auto runs = agent.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(group_alive(runs[0].pid));
}

}  // namespace codex_start_test
}  // namespace harness_test
