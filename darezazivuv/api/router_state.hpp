#pragma once
// What every handler can reach: the daemon's one engine, its shutdown flag,
// its clock, and the five registries.

#include <memory>
#include <string>

#include "darezazivuv/api/registries.hpp"
#include "darezazivuv/mcp_config/stores.hpp"
#include "support/clock.hpp"
#include "support/watch.hpp"

namespace session_engine::engine {
class Engine;
class ListingMemo;
ListingMemo& listing_memo();
}  // namespace session_engine::engine

namespace darezazivuv::api {

// The daemon's shutdown signal: false until shutdown begins, true from then
// on. The daemon keeps the sending side; an event stream ends when it turns.
using ShutdownFlag = support::WatchReceiver<bool>;

struct RouterState {
  std::shared_ptr<session_engine::engine::Engine> engine;
  ShutdownFlag shutdown;
  // What ages are measured by (cached listings, waiting sign-ins).
  const support::Clock* clock = &support::real_clock();
  // The API reference page, rendered once when the router is built.
  std::string docs_page;
  std::shared_ptr<CodexSignIns> codex_sign_ins = std::make_shared<CodexSignIns>();
  std::shared_ptr<ClaudeLogins> claude_logins = std::make_shared<ClaudeLogins>();
  std::shared_ptr<CodexLogins> codex_logins = std::make_shared<CodexLogins>();
  std::shared_ptr<HarnessUpdates> harness_updates = std::make_shared<HarnessUpdates>();
  std::shared_ptr<InstalledHarnesses> installed_harnesses = std::make_shared<InstalledHarnesses>();
  // The memo of model listings every handler reads through: the daemon's
  // one, which tests replace with one on their own clock.
  session_engine::engine::ListingMemo* listing_memo = &session_engine::engine::listing_memo();
  // The agents' own MCP configuration, with its per-file locks.
  std::shared_ptr<mcp_config::Stores> mcp_stores = std::make_shared<mcp_config::Stores>();
};

}  // namespace darezazivuv::api
