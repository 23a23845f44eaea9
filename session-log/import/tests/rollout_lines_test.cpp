/*
 * Checks read_rollout_lines on texts split at line feeds. Carriage returns and Unicode white space
 * are trimmed from each line, blank lines are dropped silently, and each remaining line must parse
 * as exactly one JSON value within 127 levels of nesting. Each unparseable line is dropped and
 * logged once at debug level, together with the path.
 */
#include "session-log/import/rollout_lines.hpp"

#include "session-log/import/tests/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace session_log::import {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::occurrences;

// `depth` arrays, one inside the other.
json nested(int depth) {
  json value = json::array();
  // Wrapping depth-1 times around the innermost array gives exactly `depth` levels. nested(127)
  // matches 127 brackets.
  for (int i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

TEST(RolloutLines, OneValuePerReadableLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<json> values;
    std::size_t logged;  // debug events for unparseable lines
  };
  // The nesting limit lies between 127 arrays, which parse, and 128, which are logged and skipped.
  const Case cases[] = {
      {"empty text", "", {}, 0},
      {"no line feed is one line", R"({"a":1})", {json{{"a", 1}}}, 0},
      {"final line feed adds no line", "{\"a\":1}\n", {json{{"a", 1}}}, 0},
      {"carriage returns belong to the break", "{\"a\":1}\r\n{\"b\":2}\r\n",
       {json{{"a", 1}}, json{{"b", 2}}}, 0},
      {"blank lines are silent", "\n \t \n{\"a\":1}\n\n", {json{{"a", 1}}}, 0},
      {"unicode white space is trimmed", "\u00a0\u3000{\"a\":1}\u2028\u0085\n", {json{{"a", 1}}}, 0},
      {"a broken middle line costs only itself", "{\"a\":1}\n{\"b\":\n{\"c\":3}\n",
       {json{{"a", 1}}, json{{"c", 3}}}, 1},
      {"two values on one line are unparseable", "{\"a\":1}{\"b\":2}\n[1]\n", {json::array({1})}, 1},
      {"scalars are values like any", "7\n\"s\"\nnull\n", {json(7), json("s"), json(nullptr)}, 0},
      {"too deep is unparseable", std::string(128, '[') + std::string(128, ']') + "\n1", {json(1)}, 1},
      {"deep but within the limit", std::string(127, '[') + std::string(127, ']'), {nested(127)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto values = read_rollout_lines(c.text, "/tmp/rollout.jsonl");
    EXPECT_EQ(values, c.values);
    const std::string lines = log.take();
    // The captured log must hold exactly one skip event per unparseable line, each naming the path
    // given.
    EXPECT_EQ(occurrences(lines, "DEBUG session_log::watch: skipping unparseable rollout line err="),
              c.logged)
        << lines;
    EXPECT_EQ(occurrences(lines, "path=/tmp/rollout.jsonl"), c.logged);
  }
}

}  // namespace
}  // namespace session_log::import
