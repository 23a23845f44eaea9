#pragma once
// A session log on a temporary database and rollout lines to import into it.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "session-log/event_writer.hpp"
#include "session-log/import/rollout_import.hpp"
#include "session-log/tests/store_fixture.hpp"

namespace session_log::import::testing {

using session_log::testing::StoreTest;

inline constexpr const char* kStamp = "2026-01-02T03:04:05.000Z";

// One rollout line: `{"timestamp":…,"type":…,"payload":…}`.
inline std::string line(const std::string& type, const std::string& payload,
                        const std::string& stamp = kStamp) {
  return R"({"timestamp":")" + stamp + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}
inline std::string event_msg(const std::string& payload) { return line("event_msg", payload); }
inline std::string response_item(const std::string& payload) {
  return line("response_item", payload);
}
inline std::string item_completed(const std::string& item, const std::string& turn_id = "T1") {
  return event_msg(R"({"type":"item_completed","turn_id":")" + turn_id + R"(","item":)" + item +
                   "}");
}

class RolloutTest : public StoreTest {
 protected:
  void SetUp() override { log_ = open(); }

  // Another empty log, in memory, for the next row of a table.
  static std::shared_ptr<SessionLog> open_fresh() {
    return session_log::store::open_scratch(session_log::testing::kSessionId).value();
  }

  // The lines as the watcher would hand them over: read from one text, each
  // with its byte offset.
  static std::vector<RolloutLine> lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return read_rollout_lines_at(text, 0, "rollout.jsonl");
  }

  support::Result<ImportSummary> try_import(const std::vector<std::string>& lines,
                                            bool reconcile_live = false) {
    const auto read = lines_of(lines);
    return import_rollout_lines(*log_, read, reconcile_live);
  }

  ImportSummary import(const std::vector<std::string>& lines, bool reconcile_live = false) {
    auto summary = try_import(lines, reconcile_live);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().full());
    return summary ? summary.value() : ImportSummary{};
  }

  // Every stored payload, as its JSON text, in seq order.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    auto events = log_->events_from(1);
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& event : events.value()) out.push_back(payload_text(event.payload));
    }
    return out;
  }

  std::vector<std::pair<std::string, std::int64_t>> mappings() {
    auto rows = log_->jsonl_mappings();
    EXPECT_TRUE(rows);
    return rows ? rows.value() : std::vector<std::pair<std::string, std::int64_t>>{};
  }

  // The same, by identity.
  std::map<std::string, std::int64_t> mapped() {
    const auto rows = mappings();
    return {rows.begin(), rows.end()};
  }

  std::int64_t append(EventPayload payload) {
    auto event = log_->append(std::nullopt, std::move(payload));
    EXPECT_TRUE(event) << (event ? "" : event.error().full());
    return event ? event.value().seq : 0;
  }

  std::shared_ptr<SessionLog> log_;
};

}  // namespace session_log::import::testing
