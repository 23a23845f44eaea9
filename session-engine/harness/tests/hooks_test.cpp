/*
 * Checks how the harness answers a claude `hook_callback` control request, and when such a request
 * replaces the session's stored crons. Each case resets the catalog to one old cron, has a
 * scripted agent send the hook after its first read, and then compares the control response the
 * agent read with the crons left in the catalog.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-log/catalog/crons.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

// The crons the catalog holds for `session`, in list order; a failed listing fails the test and
// gives an empty list.
std::vector<session_log::SessionCron> stored_crons(session_log::Catalog& catalog,
                                                   const support::Uuid& session) {
  std::vector<session_log::SessionCron> out;
  auto all = session_log::catalog::list_crons(catalog);
  EXPECT_TRUE(all);
  if (!all) return out;
  for (const auto& row : all.value()) {
    if (row.session_id == session) out.push_back(row.cron);
  }
  return out;
}

class Hooks : public HarnessFixture {};

// Every case expects the same success answer, so only the crons tell the cases apart.
TEST_F(Hooks, EveryHookIsAnsweredAndOnlyAReadableStopReportReplacesTheCrons) {
  const session_log::SessionCron old_cron{"old", "0 * * * *", true, std::nullopt};
  const session_log::SessionCron reported{"c1", "*/5 * * * *", false, "check the build"};
  const json reported_json = {
      {"id", "c1"}, {"schedule", "*/5 * * * *"}, {"recurring", false}, {"prompt", "check the build"}};
  struct Case {
    const char* name;
    std::string callback_id;
    json input;
    std::vector<session_log::SessionCron> crons_after;
  };
  // Only a "liveness" callback with `session_crons` absent (no crons left) or a well-formed list
  // replaces the crons; a non-list, an entry without a schedule, or any other callback leaves the
  // old cron in place.
  const std::vector<Case> cases = {
      {"stop report without crons: none left", "liveness", json::object(), {}},
      {"stop report with crons: replaced", "liveness", {{"session_crons", {reported_json}}},
       {reported}},
      {"crons that are not a list: kept", "liveness", {{"session_crons", "every hour"}}, {old_cron}},
      {"a cron missing its schedule: kept", "liveness", {{"session_crons", {{{"id", "c2"}}}}},
       {old_cron}},
      {"another hook: answered, crons kept", "PreToolUse-1", {{"session_crons", json::array()}},
       {old_cron}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, so that each one starts from the single old cron.
    ASSERT_TRUE(session_log::catalog::replace_crons(*catalog_, session_id_,
                                                    std::vector<session_log::SessionCron>{old_cron}));
    const json hook = {{"type", "control_request"},
                       {"request_id", "hook-7"},
                       {"request",
                        {{"subtype", "hook_callback"},
                         {"callback_id", c.callback_id},
                         {"input", c.input}}}};
    EXPECT_EQ(claude_answer_to(hook, std::string("claude-") + std::to_string(&c - cases.data())),
              (json{{"type", "control_response"},
                    {"response",
                     {{"subtype", "success"}, {"request_id", "hook-7"}, {"response", json::object()}}}}));
    EXPECT_EQ(stored_crons(*catalog_, session_id_), c.crons_after);
  }
}

}  // namespace
}  // namespace harness_test
