/*
 * Gathers every group's entries into one vector, built on the first call and never changed
 * afterwards, so the pointers find_operation returns stay valid for the program's life. Lookup is
 * a linear scan by operation id.
 */
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

namespace {

std::vector<Operation> every_group() {
  std::vector<Operation> all;
  for (auto group : {&session_operations, &turn_operations, &rollback_operations,
                     &message_operations, &stream_operations, &session_mcp_operations,
                     &agent_mcp_operations, &sign_in_operations, &project_operations,
                     &daemon_operations}) {
    // Each group() returns a fresh vector, so moving its entries out leaves nothing shared.
    for (Operation& operation : group()) all.push_back(std::move(operation));
  }
  return all;
}

}  // namespace

const std::vector<Operation>& all_operations() {
  // Built on first use and kept: the routes point into it.
  static const std::vector<Operation> operations = every_group();
  return operations;
}

const Operation* find_operation(std::string_view operation_id) {
  for (const Operation& operation : all_operations()) {
    if (operation.operation_id == operation_id) return &operation;
  }
  return nullptr;
}

Parameter session_id_parameter() {
  return path_parameter("id", of_type("string").with_format("uuid"), "Session id");
}

}  // namespace darezazivuv::openapi
