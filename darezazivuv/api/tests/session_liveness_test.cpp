/*
 * Tests the liveness fields of the session list against a registry parsed from fixed JSON, with a
 * claude provider "cl" and a codex provider "cx". provider_missing is checked for each pairing of
 * a row's provider and driver. append_listed_session is checked for the JSON members it adds after
 * the row's own: open, process_alive, harness_version when known, and provider_missing.
 */
#include "darezazivuv/api/session_liveness.hpp"

#include <gtest/gtest.h>

#include "session-engine/provider/registry.hpp"

namespace api_test {
namespace {

namespace api = darezazivuv::api;

constexpr const char* kLivenessProviders = R"({"version":2,"providers":{
    "cl":{"driver":"claude","base_url":"http://c","auth_token":"t"},
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";

// If parsing fails, the test is marked failed and an empty registry is returned, so the cases
// still run.
session_engine::provider::ProviderRegistry liveness_registry(const char* text) {
  auto parsed = session_engine::provider::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().full();
  return parsed ? std::move(parsed).value() : session_engine::provider::ProviderRegistry();
}

// Every row shares the same id, cwd and times; only provider and driver vary.
session_log::SessionRow listed_row(std::optional<std::string> provider,
                                   std::optional<std::string> driver) {
  session_log::SessionRow row;
  row.id = support::Uuid::parse("0192e4a1-7b3c-7def-8a12-3456789abcde").value();
  row.cwd = "/w";
  row.provider = std::move(provider);
  row.driver = std::move(driver);
  row.created_at = "c";
  row.updated_at = "u";
  return row;
}

TEST(SessionLiveness, ProviderMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<std::string> driver;
    bool empty_registry;
    bool missing;
  };
  // A row with no provider is never missing, even with an empty registry. A row with no driver
  // counts as claude. A provider whose driver differs from the row's, or one the registry lacks,
  // is missing.
  const Case cases[] = {
      {"no provider", std::nullopt, "codex", false, false},
      {"no provider, empty registry", std::nullopt, std::nullopt, true, false},
      {"claude by default", "cl", std::nullopt, false, false},
      {"claude named", "cl", "claude", false, false},
      {"a claude provider on a codex session", "cl", "codex", false, true},
      {"a codex provider on a claude session", "cx", std::nullopt, false, true},
      {"codex", "cx", "codex", false, false},
      {"an unknown provider", "nope", "claude", false, true},
      {"an unknown driver", "cl", "gemini", false, true},
      {"an empty registry", "cl", "claude", true, true},
  };
  const auto providers = liveness_registry(kLivenessProviders);
  const session_engine::provider::ProviderRegistry none;
  for (const auto& c : cases) {
    EXPECT_EQ(api::provider_missing(listed_row(c.provider, c.driver),
                                    c.empty_registry ? none : providers),
              c.missing)
        << c.name;
  }
}

TEST(SessionLiveness, ListedSession) {
  // This string omits the closing brace; each case's members continue it and close the object.
  const std::string row_members =
      R"({"id":"0192e4a1-7b3c-7def-8a12-3456789abcde","cwd":"/w","title":null,)"
      R"("claude_session_id":null,"skip_permissions":false,"effort":null,"model":null,)"
      R"("provider":"cl","driver":"codex","project_id":null,"keep_alive":false,)"
      R"("created_at":"c","updated_at":"u")";
  const auto row = listed_row("cl", "codex");
  struct Case {
    const char* name;
    std::optional<api::OpenSession> open;
    std::string members;
  };
  // provider_missing is true in every case because the row pairs claude provider cl with the codex
  // driver. harness_version appears only when a version is known, with its quotes escaped.
  const Case cases[] = {
      {"not open", std::nullopt, R"(,"open":false,"process_alive":false,"provider_missing":true})"},
      {"open, no process", api::OpenSession{false, std::nullopt},
       R"(,"open":true,"process_alive":false,"provider_missing":true})"},
      {"open, running, version known", api::OpenSession{true, "2.1.\"7\""},
       R"(,"open":true,"process_alive":true,"harness_version":"2.1.\"7\"","provider_missing":true})"},
  };
  const auto providers = liveness_registry(kLivenessProviders);
  for (const auto& c : cases) {
    api::OpenSessions open;
    // Only the open cases put the row's id in the open map.
    if (c.open) open.emplace(row.id, *c.open);
    std::string out;
    api::append_listed_session(out, row, open, providers);
    EXPECT_EQ(out, row_members + c.members) << c.name;
  }
}

}  // namespace
}  // namespace api_test
