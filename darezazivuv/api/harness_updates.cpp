/*
 * Runs a harness's own `update` subcommand in the background and keeps the outcome in a
 * per-harness slot. A POST sets the slot to running under its mutex and spawns a detached
 * coroutine. That coroutine probes `--version`, runs the updater under a time limit and probes
 * again on success. It then empties the installed-harness listing, and only after that stores done
 * or failed in the slot. A GET copies the slot's state under the same mutex and renders it as
 * JSON.
 */
#include "darezazivuv/api/harness_updates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/direct_requests.hpp"
#include "darezazivuv/api/about.hpp"
#include "job/line_reader.hpp"
#include "job/spawn.hpp"
#include "session-engine/engine/engine.hpp"
#include "support/deadline.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace darezazivuv::api {

namespace {

constinit support::log::Logger kUpdateLog("darezazivuv::api::harness_updates");

// The slot of the harness `name`, none for a name that is no harness.
HarnessUpdates::Slot* update_slot(HarnessUpdates& updates, std::string_view name) {
  // Only these two names have slots; every other name gets nullptr, and the routes answer it with
  // 404.
  if (name == "claude") return &updates.claude;
  if (name == "codex") return &updates.codex;
  return nullptr;
}

ErrorAnswer no_harness(std::string_view name) {
  return {404, "no harness named " + std::string(name)};
}

// The version word of the program's `--version`, none when the probe fails.
boost::asio::awaitable<std::optional<std::string>> probed_version_word(const std::string& program) {
  auto probing = claude::claude_version(co_await boost::asio::this_coro::executor, program);
  auto text = co_await std::move(probing);
  if (!text) co_return std::nullopt;
  co_return version_word(text.value());
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Runs the updater and says how it ended; the versions are taken around it.
boost::asio::awaitable<HarnessUpdateState> update_outcome(const std::string& program,
                                                         const std::string& name,
                                                         std::chrono::steady_clock::duration limit) {
  auto before_probe = probed_version_word(program);
  std::optional<std::string> before = co_await std::move(before_probe);

  job::Command command(program);
  // An updater that asks a question reads the end of its input at once.
  command.arg("update")
      .stdin_mode(job::Stdio::null)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped);
  auto spawned = job::spawn(co_await boost::asio::this_coro::executor, command);
  if (!spawned) {
    co_return HarnessUpdateFailed{"failed to run " + name + " update: " + spawned.error().full()};
  }
  // Dropping the child on any way out kills it and its group.
  job::Child child = std::move(spawned).value();
  // `within` races the collection against `limit`, and a falsy result is the timeout. Returning
  // then drops `child`, which ends the updater as noted above.
  auto running = support::within(limit, job::collect_output(child));
  auto ran = co_await std::move(running);
  if (!ran) {
    // The count is whole seconds, truncated: a 1500 ms limit reads as `did not finish in 1s`.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return HarnessUpdateFailed{name + " update did not finish in " + std::to_string(seconds) +
                                  "s"};
  }
  // A child that ran but whose wait failed is reported in the same form as a spawn failure, using
  // the error's full text.
  if (!ran->status) {
    co_return HarnessUpdateFailed{"failed to run " + name + " update: " +
                                  ran->status.error().full()};
  }
  std::string printed;
  if (ran->out) printed += support::decode_utf8_lossy(ran->out.value());
  if (ran->err) printed += support::decode_utf8_lossy(ran->err.value());
  // stdout comes first, then stderr. Each is decoded lossily, so invalid UTF-8 cannot break the
  // JSON view, and a stream that failed to read adds nothing.
  std::string output(support::trim(printed));
  const job::ExitStatus status = ran->status.value();
  // A nonzero exit keeps the trimmed output as the failure text, and no after-version is probed.
  if (!status.success()) {
    kUpdateLog.warn("harness update failed", {{"harness", name}, {"status", status.to_string()}});
    co_return HarnessUpdateFailed{std::move(output)};
  }
  auto after_probe = probed_version_word(program);
  std::optional<std::string> after = co_await std::move(after_probe);
  kUpdateLog.info("harness updated", {{"harness", name},
                                      {"before", before.value_or("none")},
                                      {"after", after.value_or("none")}});
  co_return HarnessUpdateDone{std::move(output), std::move(before), std::move(after)};
}

}  // namespace

std::string harness_update_view(const HarnessUpdateState& state) {
  // nlohmann::json's default object keeps its keys sorted, which gives the byte-ordered keys
  // whatever order the initialiser uses.
  nlohmann::json view = nlohmann::json::object();
  if (std::holds_alternative<HarnessUpdateIdle>(state)) {
    view["state"] = "idle";
  } else if (std::holds_alternative<HarnessUpdateRunning>(state)) {
    view["state"] = "running";
  } else if (const auto* done = std::get_if<HarnessUpdateDone>(&state)) {
    view = {{"after", optional_text(done->after)},
            {"before", optional_text(done->before)},
            {"output", done->output},
            {"state", "done"}};
  } else {
    // Any state not matched above must be HarnessUpdateFailed, or std::get throws
    // bad_variant_access.
    view = {{"output", std::get<HarnessUpdateFailed>(state).output}, {"state", "failed"}};
  }
  return support::json::to_text(view);
}

boost::asio::awaitable<void> run_harness_update(std::string program, std::string name,
                                                std::shared_ptr<InstalledHarnesses> installed,
                                                std::shared_ptr<HarnessUpdates> updates) {
  // program and name are taken by value and both shared pointers are held, so the detached run
  // owns everything it touches after the request that started it has been answered.
  auto updating = update_outcome(program, name, updates->run_limit);
  HarnessUpdateState outcome = co_await std::move(updating);
  // The listing goes before the outcome shows, so a client that sees the run
  // ended and asks `about` gets versions probed after it.
  auto forgetting = forget_installed_harnesses(*installed);
  co_await std::move(forgetting);
  // This is dereferenced unchecked, so callers must pass a name that update_slot already accepted,
  // as update_harness does before spawning.
  HarnessUpdates::Slot& slot = *update_slot(*updates, name);
  // Only this store replaces running; until it happens, every POST for this name gets 409.
  std::lock_guard lock(slot.mutex);
  slot.state = std::move(outcome);
}

boost::asio::awaitable<http::Response> harness_update_status(Call& call) {
  const std::string_view name = call.param("name");
  HarnessUpdates::Slot* slot = update_slot(*call.state.harness_updates, name);
  if (slot == nullptr) co_return reject(call, no_harness(name));
  HarnessUpdateState state;
  {
    std::lock_guard lock(slot->mutex);
    // The state is copied under the lock and rendered after it, so building the JSON never holds
    // the mutex that the finishing run needs.
    state = slot->state;
  }
  co_return json_response(200, harness_update_view(state));
}

boost::asio::awaitable<http::Response> update_harness(Call& call) {
  const std::string name(call.param("name"));
  HarnessUpdates::Slot* slot = update_slot(*call.state.harness_updates, name);
  if (slot == nullptr) co_return reject(call, no_harness(name));
  {
    // One hold for the test and the store: of two requests, one starts.
    std::lock_guard lock(slot->mutex);
    if (std::holds_alternative<HarnessUpdateRunning>(slot->state))
      co_return reject(call, {409, name + " is already being updated"});
    slot->state = HarnessUpdateRunning{};
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Because the run is detached it continues after this response, and its result is visible only
  // through the GET route.
  boost::asio::co_spawn(executor,
                        run_harness_update(*harness_program(*call.state.engine, name), name,
                                           call.state.installed_harnesses,
                                           call.state.harness_updates),
                        boost::asio::detached);
  // The answer is built from a fresh running value, so the slot does not have to be locked a
  // second time.
  co_return json_response(200, harness_update_view(HarnessUpdateRunning{}));
}

}  // namespace darezazivuv::api
