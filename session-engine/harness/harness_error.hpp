#pragma once
// The errors of the harness that the HTTP layer answers with a status of its
// own. They are `support::Error` values whose kind carries the distinction;
// every other error of the harness is a plain report (an internal error).
//
//   conflict_error         409: the request conflicts with the session's state
//                          ("the session is being reimported")
//   invalid_request_error  400 on the routes that tell it apart (MCP requests,
//                          stopping a task, rollback), an internal error elsewhere
//   rollback_conflict      409 on the rollback request
//   rollback_invalid       400 on the rollback request
// A refused compaction is a conflict while a turn is active and an invalid
// request for a driver that cannot compact.

#include <string>

#include "support/error.hpp"

namespace session_engine::harness {

inline support::Error conflict_error(std::string message) {
  return support::Error::conflict(std::move(message));
}
inline support::Error invalid_request_error(std::string message) {
  return support::Error::request(std::move(message));
}
inline support::Error rollback_conflict(std::string message) {
  return support::Error::conflict(std::move(message));
}
inline support::Error rollback_invalid(std::string message) {
  return support::Error::request(std::move(message));
}

}  // namespace session_engine::harness
