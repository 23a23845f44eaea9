#pragma once
// One provider entry read through the providers file, as the tests of what is
// built from an entry need it.
#include <stdexcept>
#include <string>

#include "session-engine/provider/registry.hpp"

namespace session_engine::provider::fixtures {

inline ProviderConfig entry(const std::string& text) {
  auto registry = parse(R"({"version":2,"providers":{"p":)" + text + "}}");
  if (!registry) throw std::runtime_error(registry.error().full());
  return *registry.value().get("p");
}

}  // namespace session_engine::provider::fixtures
