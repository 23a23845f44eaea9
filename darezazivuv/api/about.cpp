#include "darezazivuv/api/about.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/direct_requests.hpp"
#include "session-engine/engine/engine.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"
#include "support/version.hpp"

namespace darezazivuv::api {

namespace {

// The agents `about` lists, in the order they are probed and shown.
constexpr std::string_view kHarnessNames[] = {"claude", "codex"};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Probes each agent program in turn, each within the probe's own bound; an
// agent whose probe fails is left out. Nothing is logged: a missing agent is
// an ordinary state of a host.
boost::asio::awaitable<Entries> probe_harnesses(const session_engine::engine::Engine& engine) {
  auto executor = co_await boost::asio::this_coro::executor;
  Entries entries;
  for (std::string_view name : kHarnessNames) {
    auto probing = claude::claude_version(executor, *harness_program(engine, name));
    auto version = co_await std::move(probing);
    if (version) entries.emplace_back(std::string(name), std::move(version).value());
  }
  co_return entries;
}

// Whole seconds from `from` to `to`.
std::chrono::seconds whole_seconds(support::Clock::MonotonicTime from,
                                   support::Clock::MonotonicTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

}  // namespace

std::optional<std::string> harness_program(const session_engine::engine::Engine& engine,
                                           std::string_view name) {
  if (name == "claude") return engine.claude_program().string();
  if (name == "codex") return engine.codex_program().string();
  return std::nullopt;
}

std::optional<std::string> version_word(std::string_view text) {
  for (std::string_view piece : support::split_white_space(text)) {
    if (piece.front() >= '0' && piece.front() <= '9' && piece.find('.') != std::string_view::npos)
      return std::string(piece);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> forget_installed_harnesses(InstalledHarnesses& installed) {
  auto locking = installed.mutex.lock();
  auto guard = co_await std::move(locking);
  installed.listing.reset();
}

boost::asio::awaitable<http::Response> about(Call& call) {
  InstalledHarnesses& installed = *call.state.installed_harnesses;
  const support::Clock& clock = *call.state.clock;
  Entries entries;
  {
    // Held through the probe: requests arriving meanwhile wait for it and
    // are answered from what it found, so each program starts once.
    auto locking = installed.mutex.lock();
    auto guard = co_await std::move(locking);
    if (installed.listing &&
        whole_seconds(installed.listing->taken_at, clock.now_monotonic()) < kListingLifetime) {
      entries = installed.listing->entries;
    } else {
      auto probing = probe_harnesses(*call.state.engine);
      entries = co_await std::move(probing);
      installed.listing = InstalledHarnesses::Listing{clock.now_monotonic(), entries};
    }
  }
  nlohmann::json agents = nlohmann::json::object();
  nlohmann::json harnesses = nlohmann::json::object();
  for (const auto& [name, text] : entries) {
    agents[name] = text;
    if (auto word = version_word(text)) harnesses[name] = *word;
  }
  nlohmann::json answer{
      {"agents", std::move(agents)},
      {"arch", support::kBuildArch},
      {"harnesses", std::move(harnesses)},
      {"name", "darezazivuv"},
      {"os", support::kBuildOs},
      {"user_agent", support::user_agent()},
      {"version", support::kDaemonVersion},
  };
  co_return json_response(200, support::json::to_text(answer));
}

}  // namespace darezazivuv::api
