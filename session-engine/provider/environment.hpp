#pragma once
// How provider code reads the daemon's environment: one variable at a time,
// at each call, never cached. Tests hand in a map of their own.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace session_engine::provider {

// The raw bytes of variable `name`, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The daemon's own environment.
Environment process_environment();

// An environment holding exactly `variables`.
Environment fixed_environment(std::map<std::string, std::string> variables);

}  // namespace session_engine::provider
