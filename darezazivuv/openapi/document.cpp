/*
 * Builds the reference document from the router's routes. build_document walks kAssemblyOrder,
 * takes the first route whose operation has each id, and stores that operation's pointer under its
 * path, at the slot method_slot picks. It then registers components: first each name
 * listed_schemas returns, then each reference an added operation makes. Any method or schema it
 * cannot place ends the process through build_fault. The document keeps pointers, not copies, so
 * the routes' operations must outlive it.
 */
#include "darezazivuv/openapi/document.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "darezazivuv/openapi/schemas.hpp"

namespace darezazivuv::openapi {

namespace {

// An id missing here never reaches the document, even when a route carries it. An id here that no
// route carries is skipped.
constexpr std::string_view kAssemblyOrder[] = {
    "health",
    "about",
    "update_harness",
    "harness_update_status",
    "list_sessions",
    "rename_session",
    "create_session",
    "events",
    "history",
    "transcript",
    "send_message",
    "upload",
    "compact",
    "interrupt",
    "stop_task",
    "restart",
    "rollback_points",
    "rollback",
    "reimport",
    "adopt",
    "approve",
    "set_model",
    "list_models",
    "context_usage",
    "list_mcp_config",
    "put_mcp_server",
    "delete_mcp_server",
    "mcp_status",
    "set_mcp_servers",
    "toggle_mcp_server",
    "reconnect_mcp_server",
    "start_mcp_auth",
    "complete_mcp_auth",
    "clear_mcp_auth",
    "claude_login_status",
    "start_claude_login",
    "finish_claude_login",
    "cancel_claude_login",
    "codex_login_status",
    "start_codex_login",
    "cancel_codex_login",
    "list_providers",
    "blob",
    "list_projects",
    "create_project",
    "update_project",
    "delete_project",
    "delete_session",
    "get_user_defaults",
    "set_user_defaults",
};

// Each index is a slot in PathItem::operations, so this order is also the written order and must
// match that array.
constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "PATCH"};

// The match is exact and case-sensitive: "POST" gives slot 2, while "post" gives nullopt and
// aborts the build.
std::optional<std::size_t> method_slot(std::string_view method) {
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    if (kMethods[i] == method) return i;
  }
  return std::nullopt;
}

// %.*s with an explicit length prints the view without needing a terminating null.
[[noreturn]] void build_fault(const char* what, std::string_view name) {
  std::fprintf(stderr, "API reference document: %s: %.*s\n", what, static_cast<int>(name.size()),
               name.data());
  std::abort();
}

// Registers component `name`, replacing an earlier registration: both come
// from the same builder, so nothing changes but the entry's age.
void register_schema(Document& document, std::string_view name,
                     std::span<const NamedSchema> outside) {
  // A schema this module builds wins. Outside entries are read only when component_schema gives
  // none, and if several share the name, the last one scanned is kept.
  std::optional<Schema> schema = component_schema(name);
  if (!schema) {
    for (const NamedSchema& candidate : outside) {
      if (candidate.name == name) schema = candidate.schema;
    }
  }
  if (!schema) build_fault("no component schema is built for", name);
  document.components.insert_or_assign(std::string(name), std::move(*schema));
}

// Every component that `operation` names, parameters included, so that each
// reference of the document resolves.
void register_named_schemas(Document& document, const Operation& operation,
                            std::span<const NamedSchema> outside) {
  // Only the schema directly on each parameter, body and answer is read; a reference nested in its
  // properties or items is not followed here.
  for (const Parameter& parameter : operation.parameters) {
    if (!parameter.schema.ref.empty()) register_schema(document, parameter.schema.ref, outside);
  }
  if (operation.request_body) {
    for (const MediaType& media : operation.request_body->content) {
      if (media.schema && !media.schema->ref.empty())
        register_schema(document, media.schema->ref, outside);
    }
  }
  for (const Response& response : operation.responses) {
    for (const MediaType& media : response.content) {
      if (media.schema && !media.schema->ref.empty())
        register_schema(document, media.schema->ref, outside);
    }
  }
}

}  // namespace

std::span<const std::string_view> assembly_order() { return kAssemblyOrder; }

Document build_document(std::span<const OperationAt> routes, std::span<const NamedSchema> outside) {
  Document document;
  std::vector<const Operation*> added;
  for (std::string_view id : kAssemblyOrder) {
    // A route with a null operation never matches. When two routes share an id, the first one is
    // taken.
    auto route = std::find_if(routes.begin(), routes.end(), [&](const OperationAt& r) {
      return r.operation != nullptr && r.operation->operation_id == id;
    });
    if (route == routes.end()) continue;
    const std::optional<std::size_t> slot = method_slot(route->method);
    if (!slot) build_fault("a method the document cannot hold", route->method);
    // If a later id has the same path and method, it overwrites this slot; a POST route, for
    // example, fills operations[2] of its path's item.
    document.paths[std::string(route->path)].operations[*slot] = route->operation;
    added.push_back(route->operation);
  }
  // Listed components go in first, so they are present even when no added operation refers to
  // them.
  for (std::string_view name : listed_schemas()) register_schema(document, name, outside);
  for (const Operation* operation : added) register_named_schemas(document, *operation, outside);
  return document;
}

}  // namespace darezazivuv::openapi
