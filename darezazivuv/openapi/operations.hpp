#pragma once
// The entries of the API's operations, one file per group of the API, found
// by operation id: the router's table takes each route's entry from here.

#include <string_view>
#include <vector>

#include "darezazivuv/openapi/model.hpp"

namespace darezazivuv::openapi {

// The entry of operation `operation_id`; null when there is none.
const Operation* find_operation(std::string_view operation_id);

// Every entry, in no particular order.
const std::vector<Operation>& all_operations();

// The entries of each group, as their files build them.
std::vector<Operation> session_operations();
std::vector<Operation> turn_operations();
std::vector<Operation> rollback_operations();
std::vector<Operation> message_operations();
std::vector<Operation> stream_operations();
std::vector<Operation> session_mcp_operations();
std::vector<Operation> agent_mcp_operations();
std::vector<Operation> sign_in_operations();
std::vector<Operation> project_operations();
std::vector<Operation> daemon_operations();

// Parameters several groups share.
Parameter session_id_parameter();

}  // namespace darezazivuv::openapi
