// Finding a session and answering a failure: the id forms a path may use,
// a catalog that fails under a request, and the rules that turn a report
// into a status and a text.

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-log/catalog/catalog.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
namespace harness = session_engine::harness;

// Adds nothing to RouterFixture; it gives these tests their own suite name.
class SessionAnswers : public RouterFixture {};

// Each request through the router, on a store with one open claude session
// (`{session}` in a target) and, for the last rows, a catalog whose sessions
// table is gone.
TEST_F(SessionAnswers, TheLookupAndTheErrorRulesThroughTheRouter) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    bool break_catalog;  // the catalog's sessions table is renamed away first
    unsigned status;
    std::string text;  // "{session}" stands for the open session's id
  };
  // The upper-case and hyphen-free forms are built from the same lower-case hyphenated id. Every
  // row answers in that one lower-case hyphenated form, whichever spelling the path used.
  const std::string unknown = kUnknownSession;
  std::string upper = unknown;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = unknown;
  std::erase(simple, '-');
  // Order matters: the catalog breaks at the first break_catalog row and stays broken, because the
  // rename is never undone. The rows that need a working catalog therefore come first.
  const std::vector<Case> cases = {
      {"an upper-case id names its lower-case form", "GET",
       "/api/v1/sessions/" + upper + "/models", false, 404, "unknown session " + unknown},
      {"a braced id", "GET", "/api/v1/sessions/%7B" + unknown + "%7D/context", false, 404,
       "unknown session " + unknown},
      {"an id without hyphens", "POST", "/api/v1/sessions/" + simple + "/interrupt", false, 404,
       "unknown session " + unknown},
      {"a urn", "GET", "/api/v1/sessions/urn:uuid:" + unknown + "/rollback-points", false, 404,
       "unknown session " + unknown},
      {"the open session in upper case is found", "POST", "/api/v1/sessions/{SESSION}/compact",
       false, 400, harness::kCompactUnsupportedDriver},
      {"an open session is served from the engine's map, the catalog unread", "POST",
       "/api/v1/sessions/{session}/interrupt", true, 204, ""},
      {"a database failure answers 500 with the whole chain", "GET", "/api/v1/sessions", true,
       500, "failed to list sessions: failed to prepare statement: no such table: sessions"},
      {"a closed session cannot be looked up in a failing catalog", "GET",
       "/api/v1/sessions/" + unknown + "/models", true, 500, ""},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    // Creates one open session before any row runs; its id fills `{session}` and, upper-cased,
    // `{SESSION}`.
    AWAIT_INTO(session, create_session(router, {{"model", "m"}}));
    CO_ASSERT_TRUE(!session.empty());
    std::string session_upper = session;
    for (char& c : session_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool broken = false;
    for (const auto& c : cases) {
      // The flag makes the rename run once. A second ALTER would fail, since the sessions table no
      // longer exists under that name.
      if (c.break_catalog && !broken) {
        // Takes a connection from the pool of the engine's own catalog, so the router's later
        // reads meet the renamed table.
        auto connection = router.state().engine->catalog()->pool().acquire();
        CO_ASSERT_TRUE(connection.has_value());
        CO_ASSERT_TRUE(connection.value()->execute("ALTER TABLE sessions RENAME TO sessions_gone"));
        broken = true;
      }
      std::string target = c.target;
      // 9 is the length of both "{session}" and "{SESSION}"; only the first occurrence in a target
      // is replaced.
      if (auto at = target.find("{session}"); at != std::string::npos) target.replace(at, 9, session);
      if (auto at = target.find("{SESSION}"); at != std::string::npos)
        target.replace(at, 9, session_upper);
      AWAIT_INTO(answer, send_text(router, request(c.method, target)));
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
      // A 500 row with empty text pins only the database's message inside the chain, not the whole
      // text.
      if (c.status == 500 && c.text.empty()) {
        EXPECT_NE(answer.body.find("no such table: sessions"), std::string::npos)
            << c.name << ": " << answer.body;
      } else {
        EXPECT_EQ(answer.body, c.text) << c.name;
      }
      // Every error answer, 404, 400 and 500 alike, is plain text.
      if (c.status >= 400) {
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
      }
    }
  });
}

// Reports the router cannot be made to meet on demand, given to the two
// rules directly.
TEST(SessionErrorRules, MarkersAreFoundUnderContextAndAnsweredInTheirForms) {
  // Each report goes through both rules: report_answer, the general one, and error_response, the
  // one used for compaction.
  struct Case {
    const char* name;
    support::Error report;
    unsigned general_status;
    std::string general_text;
    unsigned compaction_status;
    std::string compaction_text;
  };
  // A compaction refused for an active turn is 500 with the whole chain under the general rule,
  // but 409 with only "failed to compact" under the compaction rule. The last row shows that an
  // Error holding a marker's text is not marked. A marker is carried only by the builder functions
  // such as session_busy, not found by matching text.
  const std::vector<Case> cases = {
      {"a busy session under one context: the whole chain",
       harness::session_busy(harness::kReimporting).context("failed to send message"), 409,
       "failed to send message: the session is being reimported", 409,
       "failed to send message: the session is being reimported"},
      {"a busy session under two contexts",
       harness::session_busy("cannot reimport now: turn active")
           .context("inner")
           .context("outer"),
       409, "outer: inner: cannot reimport now: turn active", 409,
       "outer: inner: cannot reimport now: turn active"},
      {"a running turn refuses a compaction: its outermost message alone",
       harness::compact_refusal(harness::CompactRefusal::TurnActive).context("failed to compact"),
       500, "failed to compact: cannot compact while a turn is active or queued", 409,
       "failed to compact"},
      {"a claude session refuses a compaction",
       harness::compact_refusal(harness::CompactRefusal::UnsupportedDriver), 500,
       "manual compaction requires codex", 400, "manual compaction requires codex"},
      {"a plain failure under context",
       support::Error("disk I/O error").context("failed to read session"), 500,
       "failed to read session: disk I/O error", 500, "failed to read session: disk I/O error"},
      {"a marker's text alone marks nothing",
       support::Error(harness::kReimporting).context("x"), 500,
       "x: the session is being reimported", 500, "x: the session is being reimported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const api::ErrorAnswer general = api::report_answer(c.report);
    EXPECT_EQ(general.status, c.general_status);
    EXPECT_EQ(general.text, c.general_text);
    const api::ErrorAnswer compaction = api::error_response(c.report);
    EXPECT_EQ(compaction.status, c.compaction_status);
    EXPECT_EQ(compaction.text, c.compaction_text);
  }
}

// Each steering operation's answer to each kind of failure. "outer" bodies
// are the report's outermost message, the others its whole chain.
TEST(SteeringAnswers, EachOperationSinglesOutItsOwnRefusals) {
  using api::Steering;
  struct Expect {
    unsigned status;
    bool outer = false;  // the body is the outermost message alone
  };
  // kOperations, kNames and each row's answers array must stay in the same order, because index i
  // pairs them.
  constexpr Steering kOperations[] = {Steering::compact,         Steering::interrupt,
                                      Steering::stop_task,       Steering::set_model,
                                      Steering::rollback_points, Steering::rollback};
  constexpr const char* kNames[] = {"compact",   "interrupt",       "stop_task",
                                    "set_model", "rollback_points", "rollback"};
  struct Case {
    const char* name;
    support::Error report;
    // In the order of kOperations.
    std::array<Expect, 6> answers;
  };
  // full500 is 500 with the whole chain; busy is 409 with the whole chain.
  const Expect full500{500}, busy{409};
  // A control refusal is 400 with the outermost message only in stop_task and rollback. A busy
  // session is 409 in all six operations. An invalid rollback target (400) and a refused rollback
  // (409) are singled out only by rollback. The two compaction refusals are singled out only by
  // compact, and everything else is 500.
  const std::vector<Case> cases = {
      {"the agent refused a control request",
       harness::control_refused("no such task").context("failed to ask claude"),
       {full500, full500, Expect{400, true}, full500, full500, Expect{400, true}}},
      {"the session is busy",
       harness::session_busy(harness::kReimporting).context("failed"),
       {busy, busy, busy, busy, busy, busy}},
      {"a target that is no rollback point",
       harness::invalid_rollback_target("message 5 is not a rollback point").context("plan"),
       {full500, full500, full500, full500, full500, Expect{400}}},
      {"a rollback the client's view excludes",
       harness::rollback_refused("a message was sent after the last one this client has seen"),
       {full500, full500, full500, full500, full500, Expect{409}}},
      {"a compaction while a turn runs",
       harness::compact_refusal(harness::CompactRefusal::TurnActive).context("failed to compact"),
       {Expect{409, true}, full500, full500, full500, full500, full500}},
      {"a compaction on a claude session",
       harness::compact_refusal(harness::CompactRefusal::UnsupportedDriver),
       {Expect{400, true}, full500, full500, full500, full500, full500}},
      {"a plain failure",
       support::Error("disk I/O error").context("failed to read session"),
       {full500, full500, full500, full500, full500, full500}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
      SCOPED_TRACE(std::string(c.name) + " in " + kNames[i]);
      const api::ErrorAnswer answer = api::steering_answer(kOperations[i], c.report);
      EXPECT_EQ(answer.status, c.answers[i].status);
      // message() is the report's outermost context and full() the whole chain. For example, the
      // control refusal gives "failed to ask claude" against the whole chain ending in "no such
      // task".
      EXPECT_EQ(answer.text, c.answers[i].outer ? c.report.message() : c.report.full());
    }
  }
}

}  // namespace
}  // namespace api_test
