// The darezazivuv program: start-up in its fixed order, serving until a stop
// signal, and the ordered stop. Each step uses what the ones before made; a
// failing step ends start-up with its error and nothing later runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "darezazivuv/api/idempotency.hpp"
#include "darezazivuv/api/router.hpp"
#include "darezazivuv/check_config.hpp"
#include "darezazivuv/cli.hpp"
#include "darezazivuv/enroll.hpp"
#include "darezazivuv/http/hub_adapter.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/liveness.hpp"
#include "darezazivuv/shutdown.hpp"
#include "darezazivuv/state.hpp"
#include "darezazivuv/status.hpp"
#include "fernhollow-tunnel/link_start.hpp"
#include "job/group_record.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/provider/registry.hpp"
#include "support/blocking.hpp"
#include "support/file_sync.hpp"
#include "support/log.hpp"
#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using darezazivuv::Cli;
using session_engine::engine::Engine;

constinit support::log::Logger kMainLog("darezazivuv");

// Runs `task` on `io` (whose threads run it) and waits here for its result.
template <class T>
T wait_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  // Lives until `result` is ready, past the coroutine's last use of it.
  auto body = [&done, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    done.set_value(co_await std::move(task));
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  return result.get();
}

struct HubTarget {
  std::string address;
  std::optional<std::string> server_name;
};

// The hub to dial: a non-empty --hub-address wins (the saved hub is not
// looked at), an empty one means none, else the saved hub.
std::optional<HubTarget> settle_hub(const darezazivuv::Config& config,
                                    const std::optional<darezazivuv::state::HubConfig>& saved) {
  if (config.hub_address) {
    if (config.hub_address->empty()) return std::nullopt;
    return HubTarget{*config.hub_address, config.hub_server_name};
  }
  if (!saved) return std::nullopt;
  return HubTarget{saved->address, config.hub_server_name ? config.hub_server_name : saved->server_name};
}

support::Result<void> run(const Cli& cli) {
  const darezazivuv::Config& config = cli.config;
  fs::path state_directory;
  if (cli.state_directory) {
    state_directory = *cli.state_directory;
  } else {
    TRY(state_directory, darezazivuv::state::default_state_directory());
  }

  if (cli.command) {
    if (std::holds_alternative<darezazivuv::DeviceKeyCommand>(*cli.command)) {
      TRY(auto printed, darezazivuv::device_key_command(state_directory));
      std::fputs(printed.err.c_str(), stderr);
      std::fputs(printed.out.c_str(), stdout);
      return support::success();
    }
    const auto& enroll = std::get<darezazivuv::EnrollCommand>(*cli.command);
    TRY(auto line, darezazivuv::enroll(state_directory, enroll.hub, enroll.code));
    std::fputs(line.c_str(), stdout);
    return support::success();
  }

  const fs::path store = config.store ? *config.store : state_directory / "sessions";
  TRY(auto saved, darezazivuv::state::load_config(state_directory));
  const std::optional<HubTarget> hub = settle_hub(config, saved.hub);

  std::optional<session_engine::provider::ProviderRegistry> registry;
  if (config.providers) {
    const std::string shown = config.providers->string();
    auto text = support::read_text_file(*config.providers);
    if (!text) {
      return support::failure(support::Error(text.error().chain().back())
                                  .context(fmt::format("failed to read providers config {}", shown)));
    }
    auto parsed = session_engine::provider::parse(text.value());
    if (!parsed) {
      return support::failure(std::move(parsed).assume_error().context(fmt::format("invalid providers config {}", shown)));
    }
    registry.emplace(std::move(parsed).value());
    std::string names;
    for (const auto& name : registry->names()) names += (names.empty() ? "" : ",") + name;
    const std::string defaults = registry->defaults().serialize();
    kMainLog.info("provider registry loaded", {{"providers", names}, {"defaults", defaults}});
  }

  std::optional<darezazivuv::McpConfig> mcp;
  if (config.mcp_config) {
    TRY(auto loaded, darezazivuv::load_mcp_config(*config.mcp_config));
    std::string names;
    for (const auto& name : loaded.servers) names += (names.empty() ? "" : ",") + name;
    const std::string path = config.mcp_config->string();
    kMainLog.info("MCP config loaded", {{"servers", names}, {"path", path}});
    mcp.emplace(std::move(loaded));
  }

  if (config.check_config) return darezazivuv::check_config(config, store, registry ? &*registry : nullptr);

  if (!hub && !config.listen) {
    return support::failure(
        "nothing would reach this daemon: enroll it with a hub (`darezazivuv enroll <code>`), or serve the "
        "API locally with --listen");
  }

  TRY(auto lock, darezazivuv::state::acquire_lock(state_directory));
  // Agent process groups that a daemon killed outright left running are ended
  // now, under the lock (no other daemon is starting agents on this store) and
  // before the engine can start any of ours. Without the record an agent's
  // background jobs would outlive every crash unseen, so a store where it
  // cannot be kept stops start-up like any other step.
  {
    // The store holds whole conversations: its owner's alone, as the engine
    // would make it.
    TRY(support::create_private_directory(store).context("failed to create store root"));
    TRY(job::track_agent_groups(store / "agent-groups"));
  }
  const std::optional<std::string> listen_text =
      config.listen ? std::optional<std::string>(darezazivuv::to_string(*config.listen)) : std::nullopt;
  auto status = darezazivuv::StatusFile::create(state_directory / "status.json", listen_text,
                                                hub ? std::optional<std::string>(hub->address) : std::nullopt);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
  // Until serving starts, a failure stops the threads and releases what was
  // taken, status file before lock.
  auto abandon = [&](support::Error error) -> support::Result<void> {
    status->release();
    lock.reset();
    work.reset();
    support::default_blocking_pool().shutdown();
    io.stop();
    for (auto& thread : threads) thread.join();
    return support::failure(std::move(error));
  };

  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  if (config.listen) {
    const boost::asio::ip::tcp::endpoint endpoint(config.listen->address, config.listen->port);
    auto bound = darezazivuv::http::Server::bind(io.get_executor(), endpoint);
    if (!bound) return abandon(std::move(bound).assume_error());
    acceptor.emplace(std::move(bound).value());
  }

  auto opened = wait_on(io, Engine::open(io.get_executor(), store));
  if (!opened) return abandon(std::move(opened).assume_error());
  std::shared_ptr<Engine> engine = std::move(opened).value();
  engine->with_claude_bin(config.claude_bin).with_codex_bin(config.codex_bin);
  if (registry) engine->with_providers(std::move(*registry));
  if (mcp) engine->with_mcp_config(mcp->text);

  support::WatchSender<bool> shutdown_flag(false);
  if (config.idle_reap_after) {
    darezazivuv::liveness::spawn_idle_reaper(io.get_executor(), engine, *config.idle_reap_after,
                                             shutdown_flag.subscribe());
    darezazivuv::liveness::spawn_cron_revival(io.get_executor(), engine, shutdown_flag.subscribe());
  }
  if (config.sweep_blobs_after) {
    darezazivuv::liveness::spawn_blob_sweep(io.get_executor(), engine, *config.sweep_blobs_after,
                                            config.sweep_blobs_dry_run, shutdown_flag.subscribe());
  }
  boost::asio::co_spawn(io, darezazivuv::api::sweep_idempotency(engine->catalog(), support::real_clock()),
                        boost::asio::detached);

  auto router = std::make_shared<darezazivuv::api::Router>(engine, shutdown_flag.subscribe());

  if (hub) {
    auto started = tunnel::start_link(
        io.get_executor(), tunnel::hub_link(hub->address, hub->server_name, state_directory),
        darezazivuv::http::hub_router(router),
        [status](bool connected) { status->set_hub_connected(connected); }, shutdown_flag.subscribe());
    if (!started) {
      wait_on(io, [engine]() -> boost::asio::awaitable<bool> {
        co_await engine->shutdown();
        co_return true;
      }());
      return abandon(std::move(started).assume_error());
    }
  }

  const std::string store_text = store.string();
  // Handled from before the ready line on: a stop sent as soon as it shows
  // is drained like any other.
  auto stop_signals = darezazivuv::handle_stop_signals(io.get_executor());
  darezazivuv::Serving serving;
  std::shared_ptr<darezazivuv::http::Server> server;
  if (acceptor) {
    server = darezazivuv::http::Server::serve(io.get_executor(), std::move(*acceptor), router);
    const std::string listen = *listen_text;
    kMainLog.info("darezazivuv listening", {{"listen", listen}, {"store", store_text}});
    serving.run = [server]() -> boost::asio::awaitable<support::Result<void>> {
      co_await server->finished();
      co_return support::success();
    };
    serving.stop = [server] { server->stop_accepting(); };
  } else {
    kMainLog.info("darezazivuv running, reachable through the hub only", {{"store", store_text}});
  }

  auto served = wait_on(io, darezazivuv::serve_until_signal(std::move(serving),
                                                            darezazivuv::shutdown_signal(std::move(stop_signals)),
                                                            std::move(shutdown_flag), *engine));
  if (server) server->close_all();
  work.reset();
  darezazivuv::tear_down(support::default_blocking_pool(), io, threads, std::move(status),
                         std::move(lock));
  return served;
}

}  // namespace

int main(int argc, char** argv) {
  support::log::install_from_environment();
  job::ignore_sigpipe();
  const Cli cli = darezazivuv::parse_cli_or_exit(argc, argv);
  auto result = run(cli);
  if (result) return 0;
  std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
  return 1;
}
