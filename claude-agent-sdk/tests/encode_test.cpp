// Writing events built in memory: the cases a decoded line cannot reach.

#include "claude-agent-sdk/encode.hpp"

#include <gtest/gtest.h>

#include "support/json/record_encode.hpp"

namespace {

using nlohmann::json;

// A system event holding an Unknown body is written as "type":"system" followed by the body's
// members. A null body writes the tag alone, and any other non-object body fails with a message
// naming its kind; signed and unsigned values are both reported as an integer.
TEST(WriteEvent, SystemBodyMustHaveMembers) {
  struct Case {
    const char* name;
    json body;
    const char* result;  // the text, or "!" + the failure
  };
  const Case cases[] = {
      {"object", json{{"subtype", "zz"}}, R"({"type":"system","subtype":"zz"})"},
      {"null", nullptr, R"({"type":"system"})"},
      {"boolean", true,
       "!cannot serialize tagged newtype variant Event::System containing a boolean"},
      {"unsigned", 1u,
       "!cannot serialize tagged newtype variant Event::System containing an integer"},
      {"signed", -1,
       "!cannot serialize tagged newtype variant Event::System containing an integer"},
      {"float", 1.5, "!cannot serialize tagged newtype variant Event::System containing a float"},
      {"string", "s", "!cannot serialize tagged newtype variant Event::System containing a string"},
      {"array", json::array(),
       "!cannot serialize tagged newtype variant Event::System containing a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = claude::write_event(claude::SystemEvent{claude::Unknown{c.body}});
    std::string_view expected = c.result;
    // A leading '!' marks an expected failure and is stripped before the message is compared.
    if (expected.starts_with('!')) {
      ASSERT_TRUE(written.has_error());
      EXPECT_EQ(written.error().message(), expected.substr(1));
    } else {
      ASSERT_FALSE(written.has_error());
      EXPECT_EQ(written.value(), expected);
    }
  }
}

TEST(WriteEvent, UnknownLineIsWrittenAsHeld) {
  // An Unknown line is written back exactly as held, even when it is an array rather than an
  // object.
  auto written = claude::write_event(claude::Unknown{json::array({1, "a", nullptr})});
  ASSERT_FALSE(written.has_error());
  EXPECT_EQ(written.value(), R"([1,"a",null])");
}

// Unset optional fields are left out, so an empty ContextUsage encodes as "{}". A percentage of 42
// is written as the float 42.0, and members in extra follow the named ones.
TEST(WriteEvent, SnapshotRecordsStandAlone) {
  EXPECT_EQ(support::json::encode(claude::ContextUsage{}), "{}");
  EXPECT_EQ(support::json::encode(claude::ContextUsage{.percentage = 42, .max_tokens = 200000}),
            R"({"percentage":42.0,"maxTokens":200000})");
  claude::AgentNotice notice{.message = "m", .kind = "k", .severity = "info"};
  notice.extra = {{"z", 1}};
  EXPECT_EQ(support::json::encode(notice), R"({"message":"m","kind":"k","severity":"info","z":1})");
}

}  // namespace
