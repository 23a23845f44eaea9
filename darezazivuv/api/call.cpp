/*
 * Looks up a call's decoded path parameters, logs and answers a refused request, and builds the
 * plain-text 501 answer for operations not built into the daemon.
 */
#include "darezazivuv/api/call.hpp"

#include "support/log.hpp"

namespace darezazivuv::api {

namespace {
constinit support::log::Logger kCallLog("darezazivuv::api");
}

// The scan returns the first match, so a repeated name yields its first value. An absent name
// gives an empty view, which looks the same as a present but empty value.
std::string_view Call::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

http::Response reject(const Call& call, ErrorAnswer answer) {
  kCallLog.trace("rejecting request", {{"status", answer.status}, {"body", answer.text}});
  return to_response(std::move(answer));
}

http::Response not_built(const Call& call) {
  return plain_text(501, "the " + std::string(call.route.operation_id) +
                             " operation is not available in this build of the daemon");
}

}  // namespace darezazivuv::api
