#pragma once
// The project resources: named working directories that group sessions. A
// project never owns its sessions' data; deleting one unlinks its sessions.
// Each handler makes one catalog call through the engine and holds nothing
// between requests.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/call.hpp"
#include "session-log/catalog/rows.hpp"

namespace darezazivuv::api {

// GET /api/v1/projects: every project, the most recently active first.
boost::asio::awaitable<http::Response> list_projects(Call& call);
// POST /api/v1/projects: 400 when `path` is not an existing directory (links
// followed), 409 when another project has exactly this path, else 200 with
// the new project.
boost::asio::awaitable<http::Response> create_project(Call& call, CreateProject body);
// PATCH /api/v1/projects/{id}: renames; 204, or 404 "unknown project {id}".
boost::asio::awaitable<http::Response> update_project(Call& call, UpdateProject body);
// DELETE /api/v1/projects/{id}: unlinks its sessions and removes it; 204, or
// 404 "unknown project {id}" (whose dangling links are cleared all the same).
boost::asio::awaitable<http::Response> delete_project(Call& call);

}  // namespace darezazivuv::api
