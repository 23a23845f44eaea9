// Listing, creating, renaming and deleting projects.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds the four project operations; update and delete take the project id from the path.
std::vector<Operation> project_operations() {
  // A project id is a UUID, as a session id is.
  const Parameter id = path_parameter("id", of_type("string").with_format("uuid"), "Project id");
  std::vector<Operation> operations;

  operations.push_back({.operation_id = "list_projects",
                        .responses = {answer("200", "All projects, most recent activity first",
                                             "application/json", object())}});

  // Its body references the CreateProject component, which must be registered or the build aborts.
  operations.push_back(
      {.operation_id = "create_project",
       .request_body = json_body("CreateProject"),
       .responses = {answer("200", "Project created", "application/json", object()),
                     answer("409", "Path already registered to another project")}});

  // Success carries no body, so its 204 answer has no content member. The request body references
  // UpdateProject.
  operations.push_back({.operation_id = "update_project",
                        .parameters = {id},
                        .request_body = json_body("UpdateProject"),
                        .responses = {answer("204", "Project renamed"),
                                      answer("404", "Unknown project")}});

  // Takes no request body: the project id in the path is all the delete needs.
  operations.push_back(
      {.operation_id = "delete_project",
       .parameters = {id},
       .responses = {answer("204", "Project deleted; sessions unlinked, not deleted"),
                     answer("404", "Unknown project")}});

  return operations;
}

}  // namespace darezazivuv::openapi
