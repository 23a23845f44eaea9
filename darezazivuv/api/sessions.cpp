// Listing, creating and deleting sessions.

#include <string>

#include "claude-agent-sdk/process.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_liveness.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "darezazivuv/api/user_defaults.hpp"
#include "session-engine/engine/claude_catalogue.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/provider_queries.hpp"
#include "session-log/catalog/catalog.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/blocking.hpp"
#include "support/path_text.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

// The directory the client named, or none when it gave none or an empty text.
std::optional<std::string> given(std::optional<std::string> text) {
  // Both a missing and an empty text give none, so an empty cwd in the body falls through to the
  // project's path instead of being checked as a directory.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Answers a JSON array with one element per catalog row, each built with whatever liveness the
// engine's open sessions report for it; a failed catalog read answers that error instead.
boost::asio::awaitable<http::Response> list_sessions(Call& call) {
  auto& eng = *call.state.engine;
  // The liveness is taken first, and the map's lock is not held while the
  // catalog is read.
  const auto open = eng.open_sessions();
  auto catalog = eng.catalog();
  // The catalog is read through support::blocking, off the coroutine; the lambda holds its own
  // copy of the handle from eng.catalog(), so the handle stays valid across the suspension.
  auto reading = support::blocking([catalog] { return session_log::catalog::list_sessions(*catalog); });
  auto rows = co_await std::move(reading);
  if (!rows) co_return to_response(report_answer(rows.error()));

  // Only process_alive and harness_version of each open session are carried into the listing.
  OpenSessions liveness;
  for (auto& [id, state] : open) liveness[id] = {state.process_alive, state.harness_version};
  std::string out = "[";
  for (const auto& row : rows.value()) {
    // Every element but the first is preceded by a comma: out holds just "[" until a row is
    // appended, so a size above one means an element is already there. With rows A and B this
    // gives "[A,B]", and with no rows "[]".
    if (out.size() > 1) out += ',';
    append_listed_session(out, row, liveness, eng.providers());
  }
  out += ']';
  co_return json_response(200, std::move(out));
}

// Given a session_id, it first tries to attach. Otherwise, or when attach reports nothing to
// attach to, it resolves settings against the stored defaults, picks the directory, fills in a
// model, opens the session and links its project.
boost::asio::awaitable<http::Response> create_session(Call& call, CreateSession body) {
  auto& eng = *call.state.engine;

  // A known session is reopened as it is stored; nothing else in the body counts.
  if (body.session_id) {
    // Attach gets default options. A false value is no error: control goes on to open a new
    // session under the same id (see the id choice below).
    auto attaching = eng.attach(*body.session_id, claude::ClaudeOptions{});
    auto attached = co_await std::move(attaching);
    if (!attached) co_return to_response(report_answer(attached.error()));
    if (attached.value()) {
      co_return json_response(200, "{\"session_id\":\"" + body.session_id->to_string() + "\"}");
    }
  }

  // The stored defaults are read under the key "default", and a failed read answers that error
  // before any body field is checked.
  auto reading_defaults = eng.user_defaults("default");
  auto defaults = co_await std::move(reading_defaults);
  if (!defaults) co_return to_response(report_answer(defaults.error()));

  // A session's own settings take the same normal form as stored defaults.
  const auto requested = normal_defaults(UserDefaultsBody{
      body.driver, body.provider, body.model, body.effort, body.skip_permissions});
  auto resolved = eng.resolve_new_session(requested, defaults.value());
  // A failed resolution is answered as the client's fault, 400, with the error's full text.
  if (!resolved) co_return plain_text(400, resolved.error().full());
  auto settings = std::move(resolved).value();

  std::optional<session_log::ProjectRow> project;
  if (body.project_id) {
    auto reading_project = eng.project(*body.project_id);
    auto found = co_await std::move(reading_project);
    if (!found) co_return to_response(report_answer(found.error()));
    // A project id that names no project is a 400 for this request, not a 404.
    if (!found.value()) {
      co_return plain_text(400, "unknown project: " + body.project_id->to_string());
    }
    project = std::move(found.value());
  }

  std::string cwd;
  // A non-empty body cwd wins, then the project's path, otherwise 400. For example, cwd "" with a
  // project_id opens in the project's directory.
  if (auto named = given(body.cwd)) {
    cwd = std::move(*named);
  } else if (project) {
    cwd = project->path;
  } else {
    co_return plain_text(400, "cwd or project_id required");
  }
  // The check comes after the choice, so a project whose stored path is no longer a directory also
  // gets 400.
  if (!support::names_directory(cwd)) {
    co_return plain_text(400, "cwd is not an existing directory: " + cwd);
  }

  // The client's id is kept only when attach found nothing under it; otherwise a new v7 UUID is
  // made.
  const support::Uuid id = body.session_id ? *body.session_id : support::new_uuid_v7();
  claude::ClaudeOptions options;
  options.effort = settings.effort;
  options.skip_permissions = settings.skip_permissions;
  options.model = settings.model;
  // A model is filled in only for the claude driver when none was resolved: first the provider's
  // default model, then the first catalogue entry.
  if (!options.model && settings.driver == engine::Driver::claude) {
    if (settings.provider) {
      if (const auto* config = eng.providers().get(*settings.provider)) {
        options.model = config->default_model();
      }
    }
    if (!options.model) {
      // A failed or empty catalogue, or a first entry that is not an object with a string "value",
      // leaves options.model unset, and the session opens without one.
      auto asking = engine::claude_model_catalogue(eng, *call.state.listing_memo);
      auto catalogue = co_await std::move(asking);
      if (catalogue && catalogue->models.is_array() && !catalogue->models.empty()) {
        const auto& entry = catalogue->models.front();
        auto value = entry.is_object() ? entry.find("value") : entry.end();
        if (entry.is_object() && value != entry.end() && value->is_string()) {
          options.model = value->get<std::string>();
        }
      }
    }
  }

  auto opening = eng.open_session(id, cwd, std::move(options), settings.provider, settings.driver);
  auto opened = co_await std::move(opening);
  if (!opened) co_return to_response(report_answer(opened.error()));

  // The project link is written only after the session opened, so a failed open leaves no link.
  if (project) {
    auto catalog = eng.catalog();
    const auto project_id = project->id;
    auto linking = support::blocking([catalog, id, project_id] {
      return session_log::catalog::set_session_project(*catalog, id, project_id);
    });
    auto linked = co_await std::move(linking);
    if (!linked) co_return to_response(report_answer(linked.error()));
  }
  co_return json_response(200, "{\"session_id\":\"" + id.to_string() + "\"}");
}

// Answers 204 on deletion. When the engine reports false, it answers with the unknown-session
// response for the id taken from the route. An engine failure is answered as its error.
boost::asio::awaitable<http::Response> delete_session(Call& call) {
  auto deleting = call.state.engine->delete_session(*call.id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return to_response(report_answer(deleted.error()));
  if (!deleted.value()) co_return to_response(unknown_session(*call.id));
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
