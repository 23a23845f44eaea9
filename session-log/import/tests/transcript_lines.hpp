/*
 * Builds single transcript lines as JSON text and turns them into parsed records for the import
 * tests. user_line and assistant_line fill in type, uuid, parentUuid, a fixed timestamp and the
 * message, taking their content from text_blocks, tool_use_blocks or tool_result_blocks. records
 * then parses each line with claude::jsonl::parse_record.
 */
#pragma once
// Transcript lines for tests, written the way claude writes them.
#include "claude-agent-sdk/jsonl_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace session_log::import::testing {

using nlohmann::json;

// A missing parent is written as JSON null, the form a root record takes, rather than leaving the
// key out.
inline json parent_value(const std::optional<std::string>& parent) {
  return parent ? json(*parent) : json(nullptr);
}

inline std::string user_line(const std::string& uuid, const std::optional<std::string>& parent, json content,
                             json more = json::object()) {
  json line = {{"type", "user"},
               {"uuid", uuid},
               {"parentUuid", parent_value(parent)},
               {"timestamp", "2025-06-01T10:00:00Z"},
               {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  // update works on top-level keys only: extra fields such as isSidechain or toolUseResult are
  // added, and a key given in more replaces the default of the same name, message included.
  line.update(more);
  return line.dump();
}

inline std::string assistant_line(const std::string& uuid, const std::optional<std::string>& parent,
                                  const std::string& message_id, json content, json more = json::object()) {
  json line = {{"type", "assistant"},
               {"uuid", uuid},
               {"parentUuid", parent_value(parent)},
               {"timestamp", "2025-06-01T10:00:01Z"},
               {"message", {{"id", message_id}, {"model", "opus"}, {"role", "assistant"}, {"content", std::move(content)}}}};
  line.update(more);
  return line.dump();
}

inline json text_blocks(const std::string& text) { return json::array({{{"type", "text"}, {"text", text}}}); }

inline json tool_use_blocks(const std::string& id) {
  return json::array({{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
}

inline json tool_result_blocks(const std::string& id, const std::string& output) {
  return json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}}});
}

inline std::vector<claude::jsonl::JsonlRecord> records(const std::vector<std::string>& lines) {
  std::vector<claude::jsonl::JsonlRecord> out;
  for (const auto& line : lines) {
    auto record = claude::jsonl::parse_record(line);
    EXPECT_TRUE(record) << line;
    // A line that fails to parse fails the test through the expectation above and is then dropped,
    // so the result can be shorter than lines.
    if (record) out.push_back(std::move(record).value());
  }
  return out;
}

}  // namespace session_log::import::testing
