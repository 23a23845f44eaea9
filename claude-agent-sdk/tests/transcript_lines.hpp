#pragma once
// Lines of a claude session transcript, as claude writes them, for tests that
// feed a transcript to what reads it.

#include <nlohmann/json.hpp>
#include <string>

namespace claude::testing {

// A user message with no parent: one line, ending in a line feed.
inline std::string transcript_user_line(const std::string& uuid, const std::string& text) {
  return nlohmann::json{{"type", "user"},
                        {"uuid", uuid},
                        {"parentUuid", nullptr},
                        {"timestamp", "2025-06-01T10:00:00Z"},
                        {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

}  // namespace claude::testing
