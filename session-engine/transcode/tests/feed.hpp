#pragma once
// Feeding a transcoder the lines codex writes, and checking what comes out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude-agent-sdk/event.hpp"
#include "session-engine/transcode/transcoder.hpp"
#include "support/json/writer.hpp"

namespace session_engine::transcode::testing {

// Why `event` is not fully typed, or empty when every tagged level of it
// decoded into its typed record (none fell back to `Unknown`).
inline std::string untyped_part(const claude::Event& event) {
  if (std::holds_alternative<claude::Unknown>(event)) return "event";
  if (auto* system = std::get_if<claude::SystemEvent>(&event)) {
    if (std::holds_alternative<claude::Unknown>(*system)) return "system record";
  }
  if (auto* stream = std::get_if<claude::StreamEventEnvelope>(&event)) {
    if (std::holds_alternative<claude::Unknown>(stream->event)) return "stream event";
    if (auto* start = std::get_if<claude::ContentBlockStart>(&stream->event)) {
      if (std::holds_alternative<claude::Unknown>(start->content_block)) return "content block";
    }
    if (auto* delta = std::get_if<claude::ContentBlockDelta>(&stream->event)) {
      if (std::holds_alternative<claude::Unknown>(delta->delta)) return "content delta";
    }
  }
  if (auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    for (const auto& block : assistant->message.content) {
      if (std::holds_alternative<claude::Unknown>(block)) return "content block";
    }
  }
  if (auto* request = std::get_if<claude::ControlRequestEvent>(&event)) {
    if (std::holds_alternative<claude::Unknown>(request->request)) return "control request";
  }
  return {};
}

// Feeds one JSON-RPC line of codex (a notification, or a server request when
// it has an "id") and gives the events in the log's text form. Every event
// must decode, as the harness decodes it, into a fully typed claude event.
inline std::vector<std::string> feed(CodexTranscoder& transcoder, const std::string& line) {
  json message = json::parse(line);
  const json params = message.value("params", json());
  const std::string method = message.value("method", "");
  Events objects = message.contains("id") ? transcoder.server_request(message["id"], method, params)
                                          : transcoder.notification(method, params);
  std::vector<claude::Event> decoded = events(objects);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    texts.push_back(support::json::to_text(objects[i]));
    EXPECT_EQ(untyped_part(decoded[i]), "") << "not typed: " << texts.back();
  }
  return texts;
}

}  // namespace session_engine::transcode::testing
