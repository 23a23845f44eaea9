/*
 * Checks Filter::parse and the filter it yields: which of the comma-separated directives sets a
 * target's threshold, how enabled compares a level with that threshold, and how a directive that
 * does not parse is left out with a note in `skipped` while the rest still apply.
 */
#include "support/log_filter.hpp"

#include <gtest/gtest.h>

namespace {

using support::log::Filter;
using support::log::Level;

// Each case parses one filter text, expects no skipped directive, and checks the threshold for one
// target; a target that no directive covers gets Level::off.
TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    const char* name;
    const char* filter;
    const char* target;
    Level threshold;
  };
  // The most specific match decides, not the order: session_log::store::pages matches both
  // session_log::store=trace and session_log=error, and the longer one gives trace;
  // session_log::catalog matches only session_log=error; job falls back to the bare warn.
  constexpr const char* kMixed = "warn,session_log::store=trace,session_log=error";
  // In the support::db cases the first directive covers support::db and what is below it, but not
  // support::dbx; a later support::db directive wins the tie; a trailing comma adds only an empty
  // directive, so other targets stay off.
  const Case cases[] = {
      {"empty filter shows nothing", "", "session_log", Level::off},
      {"bare level covers every target", "info", "session_log::store", Level::info},
      {"target covers itself", "session_log=debug", "session_log", Level::debug},
      {"target covers what is below it", "session_log=debug", "session_log::store", Level::debug},
      {"prefix must end at ::", "session_log=debug", "session_logs", Level::off},
      {"partial name does not cover", "session_log::st=debug", "session_log::store", Level::off},
      {"deeper directive does not cover its parent", "session_log::store=debug", "session_log",
       Level::off},
      {"bare target means every level", "session_log", "session_log::store", Level::trace},
      {"longest match wins whatever the order", kMixed, "session_log::store::pages", Level::trace},
      {"shorter match for a sibling", kMixed, "session_log::catalog", Level::error},
      {"bare level for the rest", kMixed, "job", Level::warn},
      {"later directive wins a tie", "job=debug,job=error", "job", Level::error},
      {"last bare level wins", "info,debug", "job", Level::debug},
      {"off silences a target", "session_log=off,trace", "session_log::store", Level::off},
      {"white space around parts", " session_log = debug , warn ", "session_log", Level::debug},
      {"level names in any case", "Session_Log=DEBUG,Info", "job", Level::info},
      {"empty directives ignored", "info,,warn,", "job", Level::warn},
      {"database directive holds", "support::db=warn,trace", "support::db::pool", Level::warn},
      {"database directive leaves neighbours", "support::db=warn,trace", "support::dbx",
       Level::trace},
      {"empty user filter leaves only the database", "support::db=warn,", "session_log",
       Level::off},
      {"user can open the database up", "support::db=warn,support::db=debug", "support::db",
       Level::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Filter::parse(c.filter);
    // Every case must parse fully, so a wrong threshold cannot come from a directive that was
    // dropped without notice.
    EXPECT_TRUE(parsed.skipped.empty());
    EXPECT_EQ(parsed.filter.threshold(c.target), c.threshold);
  }
}

// With session_log=info, enabled holds from info upward but never for Level::off, which works only
// as a threshold; job has no directive, so not even error is shown.
TEST(LogFilter, EnabledComparesWithTheThreshold) {
  const auto parsed = Filter::parse("session_log=info");
  EXPECT_FALSE(parsed.filter.enabled("session_log", Level::debug));
  EXPECT_TRUE(parsed.filter.enabled("session_log", Level::info));
  EXPECT_TRUE(parsed.filter.enabled("session_log", Level::error));
  EXPECT_FALSE(parsed.filter.enabled("session_log", Level::off));
  EXPECT_FALSE(parsed.filter.enabled("job", Level::error));
}

// Each filter holds one bad directive and then session_log=debug: exactly one note is expected,
// session_log still gets debug, and job stays off because its directive was dropped.
TEST(LogFilter, SkipsDirectivesThatDoNotParseAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* filter;
    const char* note;  // a part of the one note expected
  };
  // The two-equals case shows the split at the first '=', which leaves "info=debug" as the level
  // text.
  const Case cases[] = {
      {"unknown level", "job=loud,session_log=debug", "\"job=loud\": unknown level \"loud\""},
      {"no target", "=info,session_log=debug", "\"=info\": no target before '='"},
      {"single colon", "job:x,session_log=debug", "\"job:x\": not a level and not a target"},
      {"trailing separator", "job::=info,session_log=debug",
       "\"job::=info\": the target is not names joined by \"::\""},
      {"two equals signs", "job=info=debug,session_log=debug", "unknown level \"info=debug\""},
      {"span syntax", "job[run]=info,session_log=debug", "the target is not names joined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Filter::parse(c.filter);
    ASSERT_EQ(parsed.skipped.size(), 1u);
    EXPECT_NE(parsed.skipped[0].find(c.note), std::string::npos) << parsed.skipped[0];
    EXPECT_EQ(parsed.filter.threshold("session_log"), Level::debug);
    EXPECT_EQ(parsed.filter.threshold("job"), Level::off);
  }
}

// Fixes the whole wording of the note, with its list of accepted levels, and shows that the bare
// info still covers job once job=verbose is dropped.
TEST(LogFilter, NoteNamesTheDirectiveAndTheLevels) {
  const auto parsed = Filter::parse("info,job=verbose");
  ASSERT_EQ(parsed.skipped.size(), 1u);
  EXPECT_EQ(parsed.skipped[0],
            "ignoring log filter directive \"job=verbose\": unknown level \"verbose\" (expected "
            "trace, debug, info, warn, error or off)");
  EXPECT_EQ(parsed.filter.threshold("job"), Level::info);
}

}  // namespace
