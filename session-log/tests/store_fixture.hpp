#pragma once
// A session log on a fresh temporary database, and payload makers for the
// store's tests.
#include "session-log/session_db.hpp"
#include "support/db/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace session_log::testing {

using support::db::testing::TempDir;

inline const support::Uuid kSessionId =
    support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b").value();

inline EventPayload user(std::string text) {
  return EventPayload::UserMessage{.content = std::move(text)};
}
// The blocks arrive as a vector: a braced list of one JSON value would be read
// by some compilers as a copy of that value rather than an array of it.
inline EventPayload assistant(std::string message_id, std::vector<nlohmann::json> blocks) {
  return EventPayload::AssistantMessage{.message_id = std::move(message_id), .model = "m",
                                        .content = nlohmann::json(std::move(blocks))};
}
inline EventPayload assistant_text(std::string message_id, std::string text) {
  return EventPayload::AssistantMessage{.message_id = std::move(message_id), .model = "m",
                                        .content = std::move(text)};
}

inline nlohmann::json text_block(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}
inline nlohmann::json tool_use_block(std::string id) {
  return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", "Bash"}, {"input", nlohmann::json::object()}};
}
inline EventPayload tool_result(std::string tool_use_id) {
  return EventPayload::ToolResult{.tool_use_id = std::move(tool_use_id), .name = "Bash", .output = "ok"};
}
inline EventPayload rollback(std::int64_t to_seq) { return EventPayload::Rollback{.to_seq = to_seq}; }
inline EventPayload interrupted() { return EventPayload::Interrupted{}; }

// Events to append, none with a timestamp of its own.
inline std::vector<PendingEvent> pending(std::initializer_list<EventPayload> payloads) {
  std::vector<PendingEvent> events;
  for (const auto& p : payloads) events.push_back({std::nullopt, p});
  return events;
}

// A JSON value nested `depth` arrays deep.
inline nlohmann::json nested(int depth) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// The seed of a test's random choices: DZ_TEST_SEED when set, to replay a
// failure, else a fresh one. A test shows the seed it used with its failures.
inline std::uint32_t test_seed() {
  if (const char* text = std::getenv("DZ_TEST_SEED"); text && *text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_file() const { return dir_.path() / "log.db"; }

  std::shared_ptr<SessionLog> open(const support::Clock& clock = support::real_clock()) {
    auto log = store::connect_and_migrate(kSessionId, db_file(), clock);
    EXPECT_TRUE(log) << (log ? "" : log.error().full());
    return log ? log.value() : nullptr;
  }

  // Appends each payload as its own event and returns the last seq.
  static std::int64_t append_all(SessionLog& log, const std::vector<EventPayload>& payloads,
                                 std::optional<std::string> stream = std::nullopt) {
    std::int64_t seq = 0;
    for (const auto& payload : payloads) {
      auto event = log.append(stream, payload);
      EXPECT_TRUE(event) << (event ? "" : event.error().full());
      if (event) seq = event.value().seq;
    }
    return seq;
  }

  // Runs `sql` on a connection of the log's pool and returns the first
  // column of the first row as text ("" when there is no row).
  static std::string scalar(SessionLog& log, const std::string& sql) {
    auto connection = log.pool().acquire();
    EXPECT_TRUE(connection);
    auto statement = (*connection.value()).prepare_uncached(sql);
    EXPECT_TRUE(statement) << (statement ? "" : statement.error().full());
    auto row = statement.value().step();
    EXPECT_TRUE(row);
    return row.value() ? std::string(statement.value().text(0)) : std::string();
  }

  static void exec(SessionLog& log, const std::string& sql) {
    auto connection = log.pool().acquire();
    ASSERT_TRUE(connection);
    auto done = (*connection.value()).execute_script(sql);
    ASSERT_TRUE(done) << done.error().full();
  }

  TempDir dir_;
};

}  // namespace session_log::testing
