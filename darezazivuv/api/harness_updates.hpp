#pragma once
// Updating an agent program through its own updater (`claude update`,
// `codex update`) in the background, and the state of each harness's last
// update since the daemon started.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// The JSON form of `state`, keys in byte order: `{"state":"idle"}`,
// `{"state":"running"}`, `{"after","before","output","state":"done"}` (the
// versions null when unknown) or `{"output","state":"failed"}`.
std::string harness_update_view(const HarnessUpdateState& state);

// Runs `program update` for the harness `name` and stores its outcome in
// `updates`, after emptying `installed` so that the next `about` probes the
// programs again. The versions before and after come from `--version`.
boost::asio::awaitable<void> run_harness_update(std::string program, std::string name,
                                                std::shared_ptr<InstalledHarnesses> installed,
                                                std::shared_ptr<HarnessUpdates> updates);

// GET /api/v1/harnesses/{name}/update: the state of the harness's last run.
boost::asio::awaitable<http::Response> harness_update_status(Call& call);

// POST /api/v1/harnesses/{name}/update: starts a run unless one is under
// way (409) and answers `{"state":"running"}` at once.
boost::asio::awaitable<http::Response> update_harness(Call& call);

}  // namespace darezazivuv::api
