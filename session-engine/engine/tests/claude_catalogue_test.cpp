/*
 * Tests how the Claude model catalogue is normalised, merged with a live listing, fetched from a
 * fake claude program, memoised and cached in the catalog. Tables of raw and expected JSON check
 * the two pure functions. The fixture runs claude_model_catalogue through a real engine with a
 * chosen claude binary and a ListingMemo on a manual clock. It then reads the provider_models row
 * back from the catalog database to see what was stored. Table cases clear the store first, so one
 * case's row cannot feed the next.
 */
#include "session-engine/engine/claude_catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session-engine/engine/tests/engine_fixture.hpp"
#include "session-engine/engine/tests/fake_claude.hpp"
#include "session-log/catalog/defaults.hpp"

namespace claude_catalogue_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using nlohmann::json;
namespace engine = session_engine::engine;
using engine_test::answer_with;
using engine_test::FakeClaude;

// The "default" entry disappears. An entry with a text resolvedModel takes it as its value and
// keeps its old value as alias. A later entry resolving to a model already seen is dropped, as "b"
// is here after "a" both give "m-1".
TEST(NormaliseCatalogue, ResolvesAliasesAndKeepsTheFirstOfEachModel) {
  struct Case {
    const char* name;
    json raw;
    json normalised;
  };
  const Case cases[] = {
      {"default dropped, aliases resolved, the first of one model kept",
       json::array({{{"value", "default"}},
                    {{"value", "a"}, {"resolvedModel", "m-1"}},
                    {{"value", "b"}, {"resolvedModel", "m-1"}},
                    {{"value", "m-2"}}}),
       json::array({{{"alias", "a"}, {"resolvedModel", "m-1"}, {"value", "m-1"}},
                    {{"alias", "m-2"}, {"value", "m-2"}}})},
      {"other members pass through; a resolved model that is not a text is ignored",
       json::array({{{"value", "s"}, {"resolvedModel", 5}, {"displayName", "S"}, {"x", {1}}}}),
       json::array({{{"alias", "s"}, {"displayName", "S"}, {"resolvedModel", 5}, {"value", "s"}, {"x", {1}}}})},
      {"entries without a text value are skipped",
       json::array({"m", 3, {{"value", 4}}, {{"displayName", "n"}}, {{"value", "ok"}}}),
       json::array({{{"alias", "ok"}, {"value", "ok"}}})},
      {"not an array", {{"value", "m"}}, json::array()},
  };
  // SCOPED_TRACE names the failing case, since every case runs through the same EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::normalise_catalogue(c.raw), c.normalised);
  }
}

// A live listing item; `name` is JSON so a case can pass null as the display name.
json item(const char* value, json name) { return {{"displayName", std::move(name)}, {"value", value}}; }

// Kept catalogue entries take the live item's display name with any bracket suffix added. For
// "m-1[1m]" the base "m-1" is served as "Model One", giving "Model One [1m]", and the base item
// follows the entry. Live items no entry used come after, in live order, as m-1 and m-3 do in the
// third case.
TEST(CatalogueModels, KeepsWhatTheEndpointServesNamedByIt) {
  struct Case {
    const char* name;
    std::optional<json> catalogue;
    json live;
    json merged;
  };
  const Case cases[] = {
      {"a bracketed variant takes the endpoint's name; the base model follows",
       json::array({{{"value", "m-1[1m]"}, {"alias", "x"}}}),
       json::array({item("m-1", "Model One")}),
       json::array({{{"alias", "x"}, {"displayName", "Model One [1m]"}, {"value", "m-1[1m]"}},
                    item("m-1", "Model One")})},
      {"the same model once, with the endpoint's name",
       json::array({{{"value", "m-1"}, {"displayName", "old"}}}),
       json::array({item("m-1", "Model One")}),
       json::array({item("m-1", "Model One")})},
      {"a model the endpoint does not serve is left out",
       json::array({{{"value", "gone"}}, {{"value", "m-2"}}}),
       json::array({item("m-1", "One"), item("m-2", "Two"), item("m-3", "Three")}),
       json::array({item("m-2", "Two"), item("m-1", "One"), item("m-3", "Three")})},
      {"a live listing without text values empties the merge",
       json::array({{{"value", "m-1"}}}),
       json::array({{{"value", 1}}, "m-1", {{"displayName", "x"}}}),
       json::array()},
      {"without a catalogue, the first item of each value",
       std::nullopt,
       json::array({item("m-1", "One"), {{"value", nullptr}}, item("m-1", "Two"), item("m-2", "B")}),
       json::array({item("m-1", "One"), item("m-2", "B")})},
      {"a catalogue that is not an array counts as none",
       json::object(),
       json::array({item("m-1", "One")}),
       json::array({item("m-1", "One")})},
      {"the later of two items names the entry; the earlier one follows it",
       json::array({{{"value", "m-1[1m]"}}}),
       json::array({item("m-1", "One"), item("m-1", "Two")}),
       json::array({{{"displayName", "Two [1m]"}, {"value", "m-1[1m]"}}, item("m-1", "One")})},
      {"an item name that is not a text leaves the entry's own",
       json::array({{{"value", "m-1[x]"}, {"displayName", "Mine"}}, {{"value", "m-1[x]"}}}),
       json::array({item("m-1", nullptr)}),
       json::array({{{"displayName", "Mine"}, {"value", "m-1[x]"}}, item("m-1", nullptr)})},
      {"a live listing that is not an array",
       json::array({{{"value", "m-1"}}}),
       "m-1",
       json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::catalogue_models(c.catalogue, c.live), c.merged);
  }
}

// The normalised form of this is kCatalogue below: "default" dropped, "sonnet" resolved to
// claude-sonnet-9 with its alias kept.
const json kRawCatalogue = json::array(
    {{{"value", "default"}, {"displayName", "Default"}},
     {{"value", "sonnet"}, {"resolvedModel", "claude-sonnet-9"}, {"displayName", "Sonnet"}},
     {{"value", "claude-opus-9"}}});
const json kCatalogue = json::array(
    {{{"alias", "sonnet"}, {"displayName", "Sonnet"}, {"resolvedModel", "claude-sonnet-9"},
      {"value", "claude-sonnet-9"}},
     {{"alias", "claude-opus-9"}, {"value", "claude-opus-9"}}});

// A script body for the --version call. Its echoed text becomes the stored row's endpoint.
const std::string kVersion = "echo '2.1.0 (Claude Code)'; exit 0";
// The arguments a catalogue query passes claude. Each expected call list starts with exactly
// these.
const std::string kFixedArguments =
    "-p --input-format=stream-json --output-format=stream-json --verbose "
    "--include-partial-messages";

class ClaudeCatalogue : public engine_test::EngineFixture {
 protected:
  // Runs the catalogue look-up `times` times on one memo, with `claude`
  // (none: a program that is not there) and `builtin`.
  std::vector<std::optional<engine::ModelListing>> look_up(const std::filesystem::path& claude,
                                                           bool builtin = true, int times = 1) {
    std::vector<std::optional<engine::ModelListing>> answers;
    run_engine(
        [&](engine::Engine& engine) -> awaitable<void> {
          // Every look-up shares memo_, so from the second on the memo can answer without running
          // the program.
          for (int i = 0; i < times; ++i) {
            AWAIT_INTO(answer, engine::claude_model_catalogue(engine, *memo_));
            answers.push_back(std::move(answer));
          }
        },
        [&](engine::Engine& engine) {
          // The second lambda configures the engine. Only with builtin off does it install a
          // registry whose single provider is claude-driven.
          engine.with_claude_bin(claude);
          if (!builtin) {
            engine.with_providers(registry(
                R"({"version":2,"builtin":false,"providers":{"p":{"driver":"claude"}}})"));
          }
        });
    return answers;
  }

  std::optional<session_log::CachedModelListing> stored() {
    // The catalog is opened afresh from disk, so the row seen is what was written. Any failure
    // fails the test and returns none.
    auto opened = session_log::Catalog::open(store() / "catalog.db");
    EXPECT_TRUE(opened) << opened.error().full();
    if (!opened) return std::nullopt;
    auto row = session_log::catalog::provider_models(opened.value(), engine::kClaudeHarnessKey);
    EXPECT_TRUE(row) << row.error().full();
    return row ? row.value() : std::nullopt;
  }

  // Starts at the real present; the staleness test moves it with set_system.
  support::ManualClock clock_{support::real_clock().now_system()};
  // Declared after clock_, so the clock it refers to is constructed first.
  std::unique_ptr<engine::ListingMemo> memo_ = std::make_unique<engine::ListingMemo>(clock_);
};

// Each case looks up twice on a new memo, and the two answers must be equal. A row is stored only
// when claude answered with a catalogue. An unreadable version still stores the catalogue, with
// the endpoint "claude".
TEST_F(ClaudeCatalogue, WithNothingStoredTheProgramIsAskedOnceAndItsAnswerKept) {
  struct Case {
    const char* name;
    std::string version;
    std::string answer;
    std::optional<std::string> endpoint;  // of the stored row; none: no answer, no row
  };
  const Case cases[] = {
      {"answered", kVersion, answer_with(kRawCatalogue), "2.1.0 (Claude Code)"},
      {"the version cannot be read", "exit 2", answer_with(kRawCatalogue), "claude"},
      {"an error answer",
       kVersion,
       R"(echo '{"type":"control_response","response":{"subtype":"error","request_id":"'"$id"'","error":"no"}}')",
       std::nullopt},
      {"output ends first", kVersion, "exit 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_engine::testing::TempDir dir;
    FakeClaude claude(dir.path(), c.version, c.answer);
    std::filesystem::remove_all(store());
    // A new memo per case, so an earlier case's memo cannot answer for this one.
    memo_ = std::make_unique<engine::ListingMemo>(clock_);
    auto answers = look_up(claude.program(), /*builtin=*/true, /*times=*/2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]) << "the second look-up is the memo's";
    auto row = stored();
    ASSERT_EQ(row.has_value(), c.endpoint.has_value());
    // With no catalogue, claude runs once with the fixed arguments and is never asked for its
    // version.
    if (!c.endpoint) {
      EXPECT_FALSE(answers[0]);
      EXPECT_EQ(claude.calls(), std::vector<std::string>{kFixedArguments});
      continue;
    }
    ASSERT_TRUE(answers[0]);
    // A fresh answer has no fetched-at text, where a stored one carries the row's fetched_at.
    EXPECT_EQ(*answers[0], (engine::ModelListing{std::nullopt, kCatalogue, true}));
    EXPECT_EQ(row->endpoint, *c.endpoint);
    EXPECT_EQ(row->models, kCatalogue);
    EXPECT_EQ(claude.calls(), (std::vector<std::string>{kFixedArguments, "--version"}));
  }
}

// With builtin off no program runs at all. A missing program answers nothing both times and leaves
// no row.
TEST_F(ClaudeCatalogue, NothingIsAskedWithoutTheAgentsOwnLoginOrWithoutAProgram) {
  session_engine::testing::TempDir dir;
  FakeClaude claude(dir.path(), kVersion, answer_with(kRawCatalogue));
  auto off = look_up(claude.program(), /*builtin=*/false);
  EXPECT_EQ(off, std::vector<std::optional<engine::ModelListing>>{std::nullopt});
  EXPECT_TRUE(claude.calls().empty());

  auto missing = look_up(dir.path() / "no-such-claude", /*builtin=*/true, /*times=*/2);
  EXPECT_EQ(missing, (std::vector<std::optional<engine::ModelListing>>{std::nullopt, std::nullopt}));
  EXPECT_FALSE(stored());
}

// A stored row is served at once with its own fetched_at. A refresh runs only when the row is more
// than six hours old or its time does not parse. Exactly six hours stays, six hours and one second
// refreshes, and a row stamped an hour ahead of now counts as fresh.
TEST_F(ClaudeCatalogue, AStoredCatalogueIsServedAndRefreshedOnceStale) {
  const std::string written = "2026-01-01T00:00:00+00:00";
  const auto written_at = support::Clock::SystemTime(std::chrono::seconds(1767225600));
  const json old_models = json::array({{{"alias", "old"}, {"value", "old"}}});
  struct Case {
    const char* name;
    std::string fetched_at;
    std::chrono::seconds now_after_write;
    bool refreshed;
  };
  const Case cases[] = {
      {"5 hours old", written, 5h, false},
      {"exactly 6 hours old", written, 6h, false},
      {"a second past 6 hours", written, 6h + 1s, true},
      {"7 hours old", written, 7h, true},
      {"written ahead of now", written, -1h, false},
      {"a time that does not read", "yesterday", 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_engine::testing::TempDir dir;
    FakeClaude claude(dir.path(), kVersion, answer_with(kRawCatalogue));
    std::filesystem::remove_all(store());
    {
      std::filesystem::create_directories(store());
      auto opened = session_log::Catalog::open(store() / "catalog.db");
      ASSERT_TRUE(opened) << opened.error().full();
      auto& catalog = opened.value();
      ASSERT_TRUE(session_log::catalog::cache_provider_models(catalog, engine::kClaudeHarnessKey,
                                                              "2.0.0", old_models));
      auto db = catalog.pool().acquire();
      ASSERT_TRUE(db);
      // The cache write sets fetched_at itself; this raw UPDATE replaces it with the case's text,
      // including one that does not parse.
      ASSERT_TRUE(db.value()->execute("UPDATE provider_models SET fetched_at = ?1", c.fetched_at));
    }
    // Now is placed relative to the write, for example 6h + 1s after it in the first case that
    // refreshes.
    clock_.set_system(written_at + c.now_after_write);
    memo_ = std::make_unique<engine::ListingMemo>(clock_);

    auto answers = look_up(claude.program());
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    // Even when a refresh starts, this look-up answers with the old stored listing and its
    // fetched_at text.
    EXPECT_EQ(*answers[0], (engine::ModelListing{c.fetched_at, old_models, false}));
    // The run ends only once a refresh it started has ended.
    auto row = stored();
    ASSERT_TRUE(row);
    // A refresh replaces both endpoint and models with the program's answer. Otherwise the row,
    // fetched_at included, is untouched and claude never runs.
    if (c.refreshed) {
      EXPECT_EQ(claude.calls(), (std::vector<std::string>{kFixedArguments, "--version"}));
      EXPECT_EQ(row->endpoint, "2.1.0 (Claude Code)");
      EXPECT_EQ(row->models, kCatalogue);
    } else {
      EXPECT_TRUE(claude.calls().empty());
      EXPECT_EQ(row->endpoint, "2.0.0");
      EXPECT_EQ(row->fetched_at, c.fetched_at);
    }
  }
}

}  // namespace
}  // namespace claude_catalogue_test
