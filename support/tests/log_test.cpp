/*
 * Tests the logging setup: how settings_from builds the filter text and the colour choice from the
 * environment, and how installed Loggers lay out lines, escape values, colour output, apply the
 * filter, note bad directives and stay silent before installation and after reset. Output goes to
 * string streams and the time comes from a ManualClock, so every line can be compared exactly.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

using namespace std::chrono_literals;
using support::log::Environment;
using support::log::Level;
using support::log::Logger;

// The Loggers are constinit globals that exist before any installation; the tests depend on
// install and reset changing what these same objects show.
constinit Logger kStore("session_log::store");
constinit Logger kJob("job");
// The support::db directives in the cases below are what decide this logger's threshold.
constinit Logger kDatabase(support::log::kDatabaseTarget);

// In every case settings_from puts support::db=warn in front of the user filter. An unset filter
// or one that is not valid UTF-8 becomes info, an empty one stays empty, and colour goes off only
// when NO_COLOR is set and not empty.
TEST(LogSettings, DatabaseDirectiveThenTheUserFilter) {
  struct Case {
    const char* name;
    Environment environment;
    const char* filter_text;
    bool colour;
  };
  // A UTF-8 encoded surrogate counts as invalid, so the whole user filter is replaced by info,
  // while a valid two-byte character passes through unchanged.
  const Case cases[] = {
      {"nothing set", {std::nullopt, std::nullopt}, "support::db=warn,info", true},
      {"user filter as it is",
       {"session_log=debug, warn", std::nullopt},
       "support::db=warn,session_log=debug, warn",
       true},
      {"empty user filter stays empty", {"", std::nullopt}, "support::db=warn,", true},
      {"invalid UTF-8 falls back to info",
       {"debug\xff", std::nullopt},
       "support::db=warn,info",
       true},
      {"encoded surrogate is not UTF-8",
       {"\xed\xa0\x80", std::nullopt},
       "support::db=warn,info",
       true},
      {"other scripts are fine",
       {"caf\xc3\xa9=debug", std::nullopt},
       "support::db=warn,caf\xc3\xa9=debug",
       true},
      {"empty NO_COLOR keeps colour", {std::nullopt, ""}, "support::db=warn,info", true},
      {"NO_COLOR turns colour off", {std::nullopt, "1"}, "support::db=warn,info", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = support::log::settings_from(c.environment);
    EXPECT_EQ(settings.filter_text, c.filter_text);
    EXPECT_EQ(settings.colour, c.colour);
  }
}

// Installs logging into a string, on a clock that stands still at
// 2025-06-01T12:34:56.789012345Z.
class LogOutput : public ::testing::Test {
 protected:
  void TearDown() override { support::log::reset(); }

  // no_color defaults to "1", so most tests get plain text. Clearing both streams first keeps each
  // installation's output and notes apart from those of the one before.
  void install(std::optional<std::string> filter, std::optional<std::string> no_color = "1") {
    lines_.str("");
    notes_.str("");
    support::log::install(
        Environment{std::move(filter), std::move(no_color)},
        {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_), &notes_, &clock_});
  }

  // Everything written since the last call.
  std::string take() {
    std::string out = lines_.str();
    lines_.str("");
    return out;
  }

  // The clock never moves, so every line carries the same time; lines show it cut to microseconds,
  // although the clock holds nanoseconds.
  support::ManualClock clock_{support::Clock::SystemTime{1'748'781'296'789'012'345ns}};
  std::ostringstream lines_;
  std::ostringstream notes_;
};

// A line is the time, a level label five characters wide, the target and a colon, the message,
// then key=value fields in the order given.
TEST_F(LogOutput, WritesOneLineWithTimeLevelTargetMessageAndFields) {
  install("info");
  kStore.info("claude process started", {{"pid", 4242}, {"program", "/usr/bin/claude"}});
  EXPECT_EQ(take(),
            "2025-06-01T12:34:56.789012Z  INFO session_log::store: claude process started "
            "pid=4242 program=/usr/bin/claude\n");
  kStore.warn("idle");
  EXPECT_EQ(take(), "2025-06-01T12:34:56.789012Z  WARN session_log::store: idle\n");
}

TEST_F(LogOutput, LabelsEachLevel) {
  install("trace");
  struct Case {
    Level level;
    const char* label;
  };
  // The labels are padded to five characters, so INFO and WARN get a leading space and the columns
  // line up.
  const Case cases[] = {{Level::trace, "TRACE"},
                        {Level::debug, "DEBUG"},
                        {Level::info, " INFO"},
                        {Level::warn, " WARN"},
                        {Level::error, "ERROR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kJob.emit(c.level, "m");
    EXPECT_EQ(take(), std::string("2025-06-01T12:34:56.789012Z ") + c.label + " job: m\n");
  }
}

TEST_F(LogOutput, ShowsEachKindOfFieldValue) {
  install("info");
  const support::Error error = support::Error("disk full").context("failed to store upload");
  const std::string path = "/tmp/x";  // values are borrowed: it must outlive the table
  struct Case {
    const char* name;
    support::log::Value value;
    const char* shown;
  };
  // Text is quoted only when it is empty or holds a space, a quote, '=', a backslash or a control
  // character, and inside quotes these are escaped with backslashes; bytes above ASCII are kept.
  // An Error shows its chain, outermost context first, joined by ": ".
  const Case cases[] = {
      {"boolean", true, "true"},
      {"negative", -7, "-7"},
      {"large unsigned", std::uint64_t{18'446'744'073'709'551'615u}, "18446744073709551615"},
      {"double", 0.1, "0.1"},
      {"plain text", "abc-123", "abc-123"},
      {"std::string", path, "/tmp/x"},
      {"empty text", "", "\"\""},
      {"text with a space", "two words", "\"two words\""},
      {"text with quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"text with =", "a=b", "\"a=b\""},
      {"backslash", "C:\\x", "\"C:\\\\x\""},
      {"line break", "one\ntwo", "\"one\\ntwo\""},
      {"terminal escape", "\x1b[31mred", "\"\\x1b[31mred\""},
      {"non-ASCII kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"error shows its chain", error, "\"failed to store upload: disk full\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kJob.info("m", {{"v", c.value}});
    EXPECT_EQ(take(), std::string("2025-06-01T12:34:56.789012Z  INFO job: m v=") + c.shown + "\n");
  }
}

// Control characters in the message are escaped as well, so an event never spans two lines.
TEST_F(LogOutput, MessageStaysOnOneLine) {
  install("info");
  kJob.info("first\nsecond\tthird");
  EXPECT_EQ(take(), "2025-06-01T12:34:56.789012Z  INFO job: first\\nsecond\\tthird\n");
}

// With NO_COLOR unset, each part of the line is wrapped in its own terminal escape sequence. An
// empty NO_COLOR counts as unset, so the error label is still coloured.
TEST_F(LogOutput, ColourUnlessNoColorIsSet) {
  install("info", std::nullopt);
  kStore.info("started", {{"pid", 1}});
  EXPECT_EQ(take(),
            "\x1b[2m2025-06-01T12:34:56.789012Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2msession_log::store:\x1b[0m started \x1b[3mpid\x1b[0m=1\n");
  install("info", "");
  kStore.error("failed");
  EXPECT_NE(take().find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

// Each case installs its own filter and checks that enabled and emit agree. The support::db=warn
// directive in front keeps database warnings even with an empty user filter, and a user trace does
// not lift that limit.
TEST_F(LogOutput, FilterFromTheEnvironmentDecidesWhatIsShown) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    const Logger& logger;
    Level level;
    bool shown;
  };
  const Case cases[] = {
      {"unset shows info", std::nullopt, kStore, Level::info, true},
      {"unset hides debug", std::nullopt, kStore, Level::debug, false},
      {"database info hidden by default", std::nullopt, kDatabase, Level::info, false},
      {"database warnings shown", std::nullopt, kDatabase, Level::warn, true},
      {"empty hides everything else", "", kStore, Level::error, false},
      {"empty keeps database warnings", "", kDatabase, Level::warn, true},
      {"debug for one module", "session_log=debug", kStore, Level::debug, true},
      {"other modules off without a level", "session_log=debug", kJob, Level::error, false},
      {"trace everywhere still limits the database", "trace", kDatabase, Level::info, false},
      {"the database asked for by name", "support::db=debug", kDatabase, Level::debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.filter);
    EXPECT_EQ(c.logger.enabled(c.level), c.shown);
    c.logger.emit(c.level, "event");
    // take also empties the stream, so each case sees only its own line.
    EXPECT_EQ(!take().empty(), c.shown);
  }
}

// The bad directive is reported on the notes stream, one note a line, not among the log lines, and
// session_log=debug still takes effect.
TEST_F(LogOutput, BadDirectiveIsNotedAndTheRestApplies) {
  install("job=loud,session_log=debug");
  EXPECT_EQ(notes_.str(),
            "ignoring log filter directive \"job=loud\": unknown level \"loud\" (expected trace, "
            "debug, info, warn, error or off)\n");
  kStore.debug("still shown");
  EXPECT_NE(take().find("still shown"), std::string::npos);
}

// A second install must replace what the first decided for the same Logger; after reset nothing is
// enabled and nothing is written, not even at error.
TEST_F(LogOutput, ReinstallingChangesWhatExistingLoggersShow) {
  install("info");
  EXPECT_FALSE(kJob.enabled(Level::debug));  // remembered for this installation
  install("debug");
  EXPECT_TRUE(kJob.enabled(Level::debug));
  support::log::reset();
  EXPECT_FALSE(kJob.enabled(Level::error));
  kJob.error("after reset");
  EXPECT_EQ(take(), "");
}

// SUPPORT_LOG checks the level before it builds the field list, so costly() runs only for the
// event that is shown.
TEST_F(LogOutput, MacroEvaluatesArgumentsOnlyWhenShown) {
  install("info");
  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return std::string("value");
  };
  SUPPORT_LOG(kJob, Level::debug, "hidden", {{"v", costly()}});
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(take(), "");
  SUPPORT_LOG(kJob, Level::info, "shown", {{"v", costly()}, {"n", 2}});
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(take(), "2025-06-01T12:34:56.789012Z  INFO job: shown v=value n=2\n");
}

// TearDown resets after every test, so without an install even error is off.
TEST_F(LogOutput, NothingIsShownBeforeInstallation) { EXPECT_FALSE(kStore.enabled(Level::error)); }

}  // namespace
