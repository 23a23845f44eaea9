// Changing a session's settings.

#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "session-engine/engine/session_update.hpp"
#include "session-engine/provider/registry.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

// The text of a reset, or of the daemon's own environment: none.
std::optional<std::string> unless_reset(const std::string& text, std::string_view reset) {
  // Empty text or the reset word both mean none. For example, effort "default" or "" gives none
  // and "high" gives "high"; provider "none" gives none.
  if (text.empty() || text == reset) return std::nullopt;
  return text;
}

using Step = std::optional<ErrorAnswer>;  // none: the step succeeded

// The engine answers whether the title was written; false means no session has that id, answered
// as unknown.
boost::asio::awaitable<Step> update_title(engine::Engine& eng, const support::Uuid& id, std::string title) {
  auto writing = engine::set_user_title(eng, id, std::move(title));
  auto changed = co_await std::move(writing);
  if (!changed) co_return report_answer(changed.error());
  if (!changed.value()) co_return unknown_session(id);
  co_return std::nullopt;
}

// This step and the effort step need the open session's handle, so a refusal from `session_handle`
// becomes the step's failure. Title, provider and keep-alive go through the engine by id instead.
boost::asio::awaitable<Step> update_skip_permissions(Call& call, bool skip) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return std::move(*refused);
  auto asking = engine::set_skip_permissions(*std::get<HandlePtr>(found), skip);
  auto done = co_await std::move(asking);
  if (!done) co_return report_answer(done.error());
  co_return std::nullopt;
}

boost::asio::awaitable<Step> update_effort(Call& call, const std::string& effort) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return std::move(*refused);
  // A reset effort is passed on as none.
  auto asking = engine::set_effort_live(*std::get<HandlePtr>(found), unless_reset(effort, "default"));
  auto done = co_await std::move(asking);
  if (!done) co_return report_answer(done.error());
  co_return std::nullopt;
}

boost::asio::awaitable<Step> update_provider(engine::Engine& eng, const support::Uuid& id,
                                             const std::string& text) {
  // A reset leaves no name, meaning the session falls back to the built-in provider.
  const auto name = unless_reset(text, "none");
  auto reading_driver = eng.open_session_driver(id);
  auto driver = co_await std::move(reading_driver);
  if (!driver) co_return report_answer(driver.error());
  // Unknown session is answered before the name is checked, since checking needs the session's
  // driver.
  if (!driver.value()) co_return unknown_session(id);
  // A named provider must serve the session's driver. For example, naming a codex-only provider
  // for a claude session answers 400 "unknown claude provider: <name>".
  if (name && !eng.provider_serves_driver(*name, *driver.value())) {
    co_return ErrorAnswer{400, "unknown " + std::string(engine::driver_name(*driver.value())) +
                                   " provider: " + *name};
  }
  // Resetting is refused when there is no built-in provider to fall back on.
  if (!name && !eng.providers().builtin()) {
    co_return ErrorAnswer{400, "this daemon has no built-in provider; a session must name one"};
  }
  auto switching = engine::set_session_provider(eng, id, name);
  auto done = co_await std::move(switching);
  if (!done) co_return report_answer(done.error());
  co_return std::nullopt;
}

boost::asio::awaitable<Step> update_keep_alive(engine::Engine& eng, const support::Uuid& id, bool pin) {
  auto pinning = engine::set_keep_alive(eng, id, pin);
  auto found = co_await std::move(pinning);
  if (!found) co_return report_answer(found.error());
  // False from the engine means no session has that id.
  if (!found.value()) co_return unknown_session(id);
  co_return std::nullopt;
}

}  // namespace

// Runs only the steps whose fields are present, in a fixed order, stopping at the first failure
// while earlier changes stay applied. A body with no fields answers 204 with nothing changed.
boost::asio::awaitable<http::Response> rename_session(Call& call, UpdateSession body) {
  auto& eng = *call.state.engine;
  const support::Uuid id = *call.id;
  // Empty means every step so far succeeded; each later step runs only while it stays empty.
  Step failed;
  if (body.title) {
    auto step = update_title(eng, id, std::move(*body.title));
    failed = co_await std::move(step);
  }
  if (!failed && body.skip_permissions) {
    auto step = update_skip_permissions(call, *body.skip_permissions);
    failed = co_await std::move(step);
  }
  if (!failed && body.effort) {
    auto step = update_effort(call, *body.effort);
    failed = co_await std::move(step);
  }
  if (!failed && body.provider) {
    auto step = update_provider(eng, id, *body.provider);
    failed = co_await std::move(step);
  }
  if (!failed && body.keep_alive) {
    auto step = update_keep_alive(eng, id, *body.keep_alive);
    failed = co_await std::move(step);
  }
  // Only the first failure is answered; the steps after it never ran.
  if (failed) co_return to_response(std::move(*failed));
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
