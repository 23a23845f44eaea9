/*
 * Builds the two kinds of Environment: one that asks the process environment on every call, and
 * one that answers from a map it owns.
 */
#include "session-engine/provider/environment.hpp"

#include <cstdlib>

namespace session_engine::provider {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // The value is copied at lookup, so later changes to the process environment show up on the
    // next call.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Environment fixed_environment(std::map<std::string, std::string> variables) {
  // The moved-in map belongs to the lambda, so the caller's map may change afterwards without
  // effect.
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace session_engine::provider
