/*
 * Checks the exact JSON text that append_json produces for a project row and for a session row.
 * Whole strings are compared, so member order, escaping and null handling are all fixed.
 */
#include "session-log/catalog/json.hpp"

#include <gtest/gtest.h>

namespace session_log {
namespace {

TEST(CatalogJson, ProjectWritesEveryMemberInOrder) {
  const ProjectRow project{
      .id = support::Uuid::parse("0190F5A4-1C2D-7E3F-8A4B-5C6D7E8F9A0B").value(),
      .name = "Say \"hi\"",
      .path = "/src/site",
      .tags = {"autodiscovered"},
      .created_at = "2026-03-01T12:00:00+00:00",
      .updated_at = "2026-03-01T12:00:01.500+00:00"};
  std::string out;
  append_json(out, project);
  // The id given in upper case comes out in lower case, the embedded quotes are escaped, and the
  // timestamp with fractional seconds is copied as given.
  EXPECT_EQ(
      out, R"({"id":"0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b","name":"Say \"hi\"","path":"/src/site",)"
           R"("tags":["autodiscovered"],"created_at":"2026-03-01T12:00:00+00:00",)"
           R"("updated_at":"2026-03-01T12:00:01.500+00:00"})");
}

TEST(CatalogJson, SessionWritesAbsentValuesAsNull) {
  struct Case {
    const char* name;
    SessionRow row;
    const char* json;
  };
  const auto id = support::Uuid::parse("0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b").value();
  // bare sets only the required members, so every optional member must appear as null and each
  // boolean as false. full sets all of them, including project_id, which is written as a quoted
  // uuid string.
  const Case cases[] = {
      {"bare",
       {.id = id, .cwd = "/w", .created_at = "c", .updated_at = "u"},
       R"({"id":"0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b","cwd":"/w","title":null,)"
       R"("claude_session_id":null,"skip_permissions":false,"effort":null,"model":null,)"
       R"("provider":null,"driver":null,"project_id":null,"keep_alive":false,"created_at":"c",)"
       R"("updated_at":"u"})"},
      {"full",
       {.id = id,
        .cwd = "/w",
        .title = "T",
        .claude_session_id = "s",
        .skip_permissions = true,
        .effort = "max",
        .model = "m",
        .provider = "p",
        .driver = "codex",
        .project_id = id,
        .keep_alive = true,
        .created_at = "c",
        .updated_at = "u"},
       R"({"id":"0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b","cwd":"/w","title":"T",)"
       R"("claude_session_id":"s","skip_permissions":true,"effort":"max","model":"m",)"
       R"("provider":"p","driver":"codex","project_id":"0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b",)"
       R"("keep_alive":true,"created_at":"c","updated_at":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // append_json appends to out, which starts empty in each case, so the result is the row's text
    // alone.
    append_json(out, c.row);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace session_log
