#include "session-engine/harness/harness_actor.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "claude-agent-sdk/pumps.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-engine/presentation_tools.hpp"
#include "session-log/catalog_mcp.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "support/log.hpp"

namespace session_engine::harness {

namespace {
constinit support::log::Logger kLog("session_engine::harness");

using boost::asio::awaitable;
}  // namespace

// Hands the pumps' messages to the actor's mailbox. The actor owns it and the
// pumps hold it weakly, so a pump ends once the actor is gone.
class HarnessActor::PumpSinkAdapter final : public claude::PumpSink {
 public:
  support::WeakActorRef<HarnessMessage> self;

  awaitable<bool> tell(claude::PumpMessage message) override {
    HarnessMessage converted = std::visit([](auto&& m) -> HarnessMessage { return std::move(m); },
                                          std::move(message));
    auto told = self.tell(std::move(converted));
    co_return (co_await std::move(told)).has_value();
  }
};

HarnessActor::HarnessActor(HarnessConfig config, boost::asio::any_io_executor executor)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      pump_sink_(std::make_shared<PumpSinkAdapter>()),
      last_activity_(std::chrono::steady_clock::now()) {
  std::vector<claude::SdkMcpToolSet> servers;
  servers.push_back(tools::tool_definitions(config_.cwd, config_.blobs_dir));
  sdk_mcp_ = std::make_shared<claude::SdkMcpServer>(std::move(servers));
}

HarnessActor::~HarnessActor() = default;

void HarnessActor::set_self(support::WeakActorRef<Message> self) { pump_sink_->self = std::move(self); }

std::optional<int> HarnessActor::process_id() const {
  if (!process_) return std::nullopt;
  auto pid = std::get<ClaudeDriver>(*process_).child.id();
  if (!pid) return std::nullopt;
  return static_cast<int>(*pid);
}

awaitable<void> HarnessActor::on_start(support::ActorContext<Message>& context) {
  set_self(context.self());
  co_return;
}

awaitable<void> HarnessActor::handle(Message message, support::ActorContext<Message>&) {
  if (auto* ensure = std::get_if<EnsureStarted>(&message)) {
    auto started = co_await start_process();
    ensure->reply.send(std::move(started));
  }
  // Process output and its end are taken up by ingestion and the process-event
  // handlers; until then a report of an old process is simply ignored.
  co_return;
}

awaitable<void> HarnessActor::on_stop(support::ActorContext<Message>&) {
  co_await stop_process("session harness stopped");
}

support::Result<void> HarnessActor::ensure_not_reimporting() const {
  if (config_.reimporting.borrow()) {
    return support::failure(support::Error::conflict("the session is being reimported"));
  }
  return support::success();
}

awaitable<support::Result<void>> HarnessActor::start_process() {
  CO_TRY(ensure_not_reimporting());
  if (process_) co_return support::success();
  if (config_.driver == Driver::codex) {
    co_return support::failure("codex sessions cannot be started by this build yet");
  }
  CO_TRY(co_await start_claude_process());
  respawn_pending_ = false;
  co_return support::success();
}

awaitable<support::Result<void>> HarnessActor::start_claude_process() {
  ClaudeSpawnContext context{
      .cwd = config_.cwd,
      .session_id = config_.session_id,
      .upstream_session_id = config_.upstream_session_id,
      .fork_variable_in_daemon_env = std::getenv(kForkSubagentVariable) != nullptr,
      .private_dir = config_.private_dir,
  };
  // Writing the MCP configuration file is file I/O: off the actor's thread.
  auto prepare = [launch = config_.launch, context] { return claude_spawn_options(launch, context); };
  CO_TRY(auto options, co_await support::blocking(std::move(prepare)));

  auto spawned = claude::spawn_claude(executor_, std::move(options));
  if (!spawned) {
    co_return support::failure(
        std::move(spawned).error().context("failed to spawn claude in " + config_.cwd.string()));
  }
  claude::ClaudeProcess child = std::move(spawned).value();
  const std::uint64_t generation = ++process_generation_;

  auto sent_init = child.stdin_writer.send(initialize_request(generation, sdk_mcp_->server_names()));
  if (auto sent = co_await std::move(sent_init); !sent) {
    co_return support::failure(std::move(sent).error().context("failed to initialize claude"));
  }

  auto load = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session_mcp_servers(*catalog, id);
  };
  auto stored = co_await support::blocking(std::move(load));
  if (!stored) {
    co_return support::failure(
        std::move(stored).error().context("failed to load the session's MCP servers"));
  }
  if (!stored.value().empty()) {
    nlohmann::json servers = nlohmann::json::object();
    for (auto& [name, server] : stored.value()) servers[name] = server;
    servers = sdk_mcp_server_entries(std::move(servers), sdk_mcp_->server_names());
    auto sent_servers = child.stdin_writer.send(mcp_set_servers_request(generation, std::move(servers)));
    if (auto sent = co_await std::move(sent_servers); !sent) {
      co_return support::failure(
          std::move(sent).error().context("failed to restore the session's MCP servers"));
    }
  }

  const auto pid = child.child.id();
  const std::string session_text = config_.session_id.to_string();
  kLog.debug("claude process started",
             {{"session_id", session_text},
              {"pid", pid ? static_cast<std::int64_t>(*pid) : std::int64_t{-1}},
              {"generation", generation},
              {"resumed", config_.upstream_session_id.has_value()},
              {"model", config_.launch.model.value_or("")}});

  ClaudeDriver driver{std::move(child.child), std::move(child.stdin_writer), {}, {}};
  driver.stdout_pump = support::spawn_task(
      executor_, claude::pump_claude_events(std::move(child.stdout_lines), pump_sink_,
                                            config_.session_id, generation));
  driver.stderr_pump = support::spawn_task(
      executor_, claude::pump_claude_stderr(std::move(child.stderr_lines), config_.session_id));
  process_.emplace(std::move(driver));
  config_.cells->process_running.store(true);
  last_activity_ = std::chrono::steady_clock::now();
  co_return support::success();
}

void HarnessActor::set_version(std::optional<std::string> version) {
  config_.cells->harness_version.set(std::move(version));
}

awaitable<void> HarnessActor::kill_process(DriverHandle handle) {
  auto& driver = std::get<ClaudeDriver>(handle);
  driver.stdout_pump.abort();
  driver.stderr_pump.abort();
  (void)driver.child.start_kill();
  // Always reaped, even when the kill could not be asked for.
  auto exited = driver.child.wait();
  (void)co_await std::move(exited);
}

awaitable<void> HarnessActor::stop_process(const std::string& reason) {
  const std::uint64_t generation = ++process_generation_;
  config_.cells->process_running.store(false);
  set_version(std::nullopt);
  if (auto handle = std::exchange(process_, std::nullopt)) {
    const std::string session_text = config_.session_id.to_string();
    kLog.debug("stopping session process",
               {{"session_id", session_text}, {"reason", reason}, {"generation", generation}});
    auto killed = kill_process(std::move(*handle));
    co_await std::move(killed);
  }
  sdk_mcp_->cancel_all();
}

awaitable<bool> HarnessActor::retire_process() {
  ++process_generation_;
  config_.cells->process_running.store(false);
  set_version(std::nullopt);
  auto handle = std::exchange(process_, std::nullopt);
  if (!handle) co_return true;
  auto& driver = std::get<ClaudeDriver>(*handle);
  // Closing its input asks claude to finish; it gets a bound to do so.
  driver.stdin_writer.reset();
  auto waited = support::within(config_.retire_grace, driver.child.wait());
  auto exited = co_await std::move(waited);
  driver.stdout_pump.abort();
  driver.stderr_pump.abort();
  if (exited) co_return true;
  auto killed = kill_process(std::move(*handle));
  co_await std::move(killed);
  co_return false;
}

support::ActorRef<HarnessMessage> spawn_harness(boost::asio::any_io_executor executor,
                                                HarnessConfig config) {
  auto actor = std::make_unique<HarnessActor>(std::move(config), executor);
  return support::spawn_actor(std::move(executor), std::move(actor));
}

}  // namespace session_engine::harness
