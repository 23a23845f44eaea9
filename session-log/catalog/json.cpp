/*
 * Writes the JSON objects of project and session rows into a caller's string, using the support
 * JSON writer for keys, escaped strings and optional members. Commas between members are written
 * by hand, so a new member needs its own separator. The session object is append_json_members
 * wrapped in braces, so both forms share one member list.
 */
#include "session-log/catalog/json.hpp"

#include <optional>
#include <string_view>

#include "support/json/writer.hpp"

namespace session_log {
namespace {

using support::json::append_key;
using support::json::append_optional_member;
using support::json::append_string;

// The value is escaped as a JSON string.
void text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  append_string(out, value);
}

// Bare literals, so the flag is a JSON boolean rather than a string.
void flag_member(std::string& out, std::string_view key, bool value) {
  append_key(out, key);
  out += value ? "true" : "false";
}

}  // namespace

void append_json(std::string& out, const ProjectRow& project) {
  out += '{';
  text_member(out, "id", project.id.to_string());
  out += ',';
  text_member(out, "name", project.name);
  out += ',';
  text_member(out, "path", project.path);
  out += ',';
  // Tags become an inline array; tags "a" and "b" give ["a","b"], and no tags give [].
  append_key(out, "tags");
  out += '[';
  for (std::size_t i = 0; i < project.tags.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, project.tags[i]);
  }
  // The array's closing bracket and the following comma together.
  out += "],";
  text_member(out, "created_at", project.created_at);
  out += ',';
  text_member(out, "updated_at", project.updated_at);
  out += '}';
}

void append_json_members(std::string& out, const SessionRow& session) {
  text_member(out, "id", session.id.to_string());
  out += ',';
  text_member(out, "cwd", session.cwd);
  out += ',';
  append_optional_member(out, "title", session.title);
  out += ',';
  append_optional_member(out, "claude_session_id", session.claude_session_id);
  out += ',';
  flag_member(out, "skip_permissions", session.skip_permissions);
  out += ',';
  append_optional_member(out, "effort", session.effort);
  out += ',';
  append_optional_member(out, "model", session.model);
  out += ',';
  append_optional_member(out, "provider", session.provider);
  out += ',';
  append_optional_member(out, "driver", session.driver);
  out += ',';
  // The id is turned into text first so that an absent project_id still goes through
  // append_optional_member and comes out as null.
  std::optional<std::string> project_id;
  if (session.project_id) project_id = session.project_id->to_string();
  append_optional_member(out, "project_id", project_id);
  out += ',';
  flag_member(out, "keep_alive", session.keep_alive);
  out += ',';
  text_member(out, "created_at", session.created_at);
  out += ',';
  // No trailing comma: a caller adding members after these must write the comma first.
  text_member(out, "updated_at", session.updated_at);
}

void append_json(std::string& out, const SessionRow& session) {
  out += '{';
  append_json_members(out, session);
  out += '}';
}

}  // namespace session_log
