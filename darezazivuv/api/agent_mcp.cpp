/*
 * Serves the MCP listing and the per-server put and delete requests on top of the engine and the
 * configuration stores held in the call's state. Each request first resolves its inputs (the agent
 * and scope path words, the decoded query, the optional project looked up through the engine) and
 * then hands them to the stores, together with the agent programs' configuration paths. PUT and
 * DELETE share change_store, which checks the path and query and then awaits the route's own
 * lambda. The listing walks every agent and scope itself and reports each store's servers or error
 * separately.
 */
#include "darezazivuv/api/agent_mcp.hpp"

#include <nlohmann/json.hpp>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/query_records.hpp"
#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/mcp_config/stores.hpp"
#include "session-engine/engine/engine.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

using mcp_config::Agent;
using mcp_config::Scope;

// The agent and scope of the path, exactly as their names are written.
struct StoreName {
  // Only built by store_name from a checked path, so agent is claude or codex and scope is global
  // or project as the words named.
  Agent agent;
  Scope scope;
};

// Builds the 400 text for a path word outside its variants; agent `x` gives "Invalid URL: Cannot
// parse `agent` with value `x`: unknown variant `x`, expected `claude` or `codex`".
ErrorAnswer bad_path_value(std::string_view name, std::string_view value, const char* expected) {
  return {400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" +
                   std::string(value) + "`: unknown variant `" + std::string(value) +
                   "`, expected " + expected};
}

// The agent word is checked before the scope word, so a path wrong in both reports only the agent;
// matching is exact and case-sensitive.
std::variant<StoreName, ErrorAnswer> store_name(const Call& call) {
  const std::string_view agent = call.param("agent");
  const std::string_view scope = call.param("scope");
  if (agent != "claude" && agent != "codex") {
    return bad_path_value("agent", agent, "`claude` or `codex`");
  }
  if (scope != "global" && scope != "project") {
    return bad_path_value("scope", scope, "`global` or `project`");
  }
  return StoreName{agent == "claude" ? Agent::claude : Agent::codex,
                   scope == "global" ? Scope::global : Scope::project};
}

// The directory of the query's project (looked up for every scope), none
// without one, or the answer when the lookup fails.
boost::asio::awaitable<std::variant<mcp_config::Project, ErrorAnswer>> project_for_scope(
    const McpQuery& query, session_engine::engine::Engine& engine) {
  // Without a project in the query the result is an empty Project, which tests false in
  // list_mcp_config, so its project scopes are skipped.
  if (!query.project) co_return mcp_config::Project{};
  auto looking = engine.project(*query.project);
  auto found = co_await std::move(looking);
  // A failed lookup becomes the engine error's answer; a lookup that succeeded but found nothing
  // becomes a 404 naming the project.
  if (!found) co_return report_answer(found.error());
  if (!found.value()) co_return ErrorAnswer{404, "unknown project: " + query.project->to_string()};
  co_return mcp_config::Project{found.value()->path};
}

// Recomputed on every request from the engine's configured claude and codex programs.
mcp_config::AgentConfigPaths paths_of(const session_engine::engine::Engine& engine) {
  return mcp_config::agent_config_paths(engine.claude_program().string(),
                                        engine.codex_program().string());
}

// What PUT and DELETE share: the path, the query, the project; then `change`.
template <class Change>
boost::asio::awaitable<http::Response> change_store(Call& call, Change change) {
  // Order matters: a bad path is refused before the query is decoded, and `change` runs only after
  // both succeed, so a PUT body is read only for a well-formed path and query.
  auto name = store_name(call);
  if (auto* refused = std::get_if<ErrorAnswer>(&name)) co_return reject(call, std::move(*refused));
  auto decoding = decode_input<Query<McpQuery>>(call);
  auto query = co_await std::move(decoding);
  if (auto* refused = std::get_if<ErrorAnswer>(&query)) co_return reject(call, std::move(*refused));
  auto changing = change(std::get<StoreName>(name), std::get<McpQuery>(query));
  co_return co_await std::move(changing);
}

}  // namespace

boost::asio::awaitable<http::Response> list_mcp_config(Call& call) {
  auto decoding = decode_input<Query<McpQuery>>(call);
  auto query = co_await std::move(decoding);
  if (auto* refused = std::get_if<ErrorAnswer>(&query)) co_return reject(call, std::move(*refused));
  auto& engine = *call.state.engine;
  auto looking = project_for_scope(std::get<McpQuery>(query), engine);
  auto project = co_await std::move(looking);
  if (auto* refused = std::get_if<ErrorAnswer>(&project)) co_return to_response(std::move(*refused));
  const auto& dir = std::get<mcp_config::Project>(project);
  const auto paths = paths_of(engine);
  nlohmann::json answer = nlohmann::json::object();
  // Both agents always appear in the answer; under each, `global` is always present and `project`
  // only when the query named a project that was found.
  for (Agent agent : {Agent::claude, Agent::codex}) {
    nlohmann::json& scopes = answer[agent == Agent::claude ? "claude" : "codex"];
    scopes = nlohmann::json::object();
    for (Scope scope : {Scope::global, Scope::project}) {
      if (scope == Scope::project && !dir) continue;
      auto listing = call.state.mcp_stores->list(agent, scope, dir, paths);
      auto listed = co_await std::move(listing);
      nlohmann::json store = nlohmann::json::object();
      // A store that fails to list contributes its error text under `error` instead of failing the
      // request, so one failing store leaves the others visible.
      if (listed) {
        store["servers"] = nlohmann::json::array();
        for (const auto& server : listed.value()) store["servers"].push_back(to_json(server));
      } else {
        store["error"] = listed.error().full();
      }
      scopes[scope == Scope::global ? "global" : "project"] = std::move(store);
    }
  }
  co_return json_response(200, support::json::to_text(answer));
}

boost::asio::awaitable<http::Response> put_mcp_server(Call& call) {
  auto putting = change_store(
      call, [&call](StoreName store, McpQuery query) -> boost::asio::awaitable<http::Response> {
        // The body is decoded here, after change_store has already checked the path and the query.
        auto decoding = decode_input<Json<Server>>(call);
        auto body = co_await std::move(decoding);
        if (auto* refused = std::get_if<ErrorAnswer>(&body)) {
          co_return reject(call, std::move(*refused));
        }
        auto& engine = *call.state.engine;
        auto looking = project_for_scope(query, engine);
        auto project = co_await std::move(looking);
        if (auto* refused = std::get_if<ErrorAnswer>(&project)) {
          co_return to_response(std::move(*refused));
        }
        // The server name is taken straight from the path parameter; the store judges it, and any
        // refusal comes back as 400 plain text.
        auto storing = call.state.mcp_stores->put(
            store.agent, store.scope, std::string(call.param("name")),
            std::move(std::get<Server>(body)), std::get<mcp_config::Project>(project),
            paths_of(engine));
        auto stored = co_await std::move(storing);
        if (!stored) co_return plain_text(400, stored.error().full());
        co_return empty_response(204);
      });
  co_return co_await std::move(putting);
}

boost::asio::awaitable<http::Response> delete_mcp_server(Call& call) {
  auto removing = change_store(
      call, [&call](StoreName store, McpQuery query) -> boost::asio::awaitable<http::Response> {
        auto& engine = *call.state.engine;
        auto looking = project_for_scope(query, engine);
        auto project = co_await std::move(looking);
        if (auto* refused = std::get_if<ErrorAnswer>(&project)) {
          co_return to_response(std::move(*refused));
        }
        // Whether the name exists is left to the store; only its refusal turns into a 400.
        auto dropping = call.state.mcp_stores->remove(store.agent, store.scope,
                                                      std::string(call.param("name")),
                                                      std::get<mcp_config::Project>(project),
                                                      paths_of(engine));
        auto dropped = co_await std::move(dropping);
        if (!dropped) co_return plain_text(400, dropped.error().full());
        co_return empty_response(204);
      });
  co_return co_await std::move(removing);
}

}  // namespace darezazivuv::api
