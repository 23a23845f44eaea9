/*
 * HTTP handlers for listing, creating, renaming and deleting projects. Each awaits one engine call
 * and maps the result to a response. An engine error goes through report_answer, and a false
 * result from rename or delete becomes a 404 naming the id. Success is 200 with JSON or an empty
 * 204. Update and delete dereference call.id without a check, so their routes must already have
 * decoded it.
 */
#include "darezazivuv/api/projects.hpp"

#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-log/catalog/json.hpp"
#include "support/path_text.hpp"

namespace darezazivuv::api {

namespace {

// The id is written in to_string's form, which may differ from how the request spelled it, since
// parsing accepts several forms.
ErrorAnswer unknown_project(const support::Uuid& id) {
  return {404, "unknown project " + id.to_string()};
}

}  // namespace

boost::asio::awaitable<http::Response> list_projects(Call& call) {
  auto listing = call.state.engine->list_projects();
  auto rows = co_await std::move(listing);
  if (!rows) co_return to_response(report_answer(rows.error()));
  // The array is built by hand. A comma goes before every row but the first, detected by `out`
  // still holding only "[", and no rows yield "[]".
  std::string out = "[";
  for (const auto& row : rows.value()) {
    if (out.size() > 1) out += ',';
    session_log::append_json(out, row);
  }
  out += ']';
  co_return json_response(200, std::move(out));
}

boost::asio::awaitable<http::Response> create_project(Call& call, CreateProject body) {
  // Links are followed and a relative path is taken from the daemon's working
  // directory; the path is stored exactly as given.
  if (!support::names_directory(body.path)) {
    // This refusal is plain text, not JSON, and the engine is never called.
    co_return plain_text(400, "path is not an existing directory: " + body.path);
  }
  auto creating = call.state.engine->create_project(std::move(body.name), std::move(body.path),
                                                    std::move(body.tags));
  auto created = co_await std::move(creating);
  // A path already taken is a conflict whose text is the whole answer.
  if (!created) co_return to_response(report_answer(created.error()));
  std::string out;
  session_log::append_json(out, created.value());
  co_return json_response(200, std::move(out));
}

boost::asio::awaitable<http::Response> update_project(Call& call, UpdateProject body) {
  auto renaming = call.state.engine->rename_project(*call.id, std::move(body.name));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return to_response(report_answer(renamed.error()));
  // A successful call that returns false means no project has this id.
  if (!renamed.value()) co_return to_response(unknown_project(*call.id));
  co_return empty_response(204);
}

boost::asio::awaitable<http::Response> delete_project(Call& call) {
  auto deleting = call.state.engine->delete_project(*call.id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return to_response(report_answer(deleted.error()));
  if (!deleted.value()) co_return to_response(unknown_project(*call.id));
  co_return empty_response(204);
}

}  // namespace darezazivuv::api
