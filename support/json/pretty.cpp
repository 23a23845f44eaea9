/*
 * Writes indented JSON by recursing over the value with a depth counter. Non-empty objects and
 * arrays put each member or element on its own line, indented one level deeper than the brackets.
 * Every other value, empty containers included, goes to the compact writer's write.
 */
#include "support/json/pretty.hpp"

#include <nlohmann/json.hpp>

#include "support/json/writer.hpp"

namespace support::json {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_at(std::string& out, const nlohmann::json& value, int depth) {
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The separator goes before each member after the first, so the last member has no comma
      // before the closing line.
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      append_string(out, it.key());
      out += ": ";
      write_at(out, it.value(), depth + 1);
    }
    out.push_back('\n');
    indent(out, depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_at(out, element, depth + 1);
    }
    out.push_back('\n');
    indent(out, depth);
    out.push_back(']');
  } else {
    write(out, value);
  }
}

}  // namespace

void write_pretty(std::string& out, const nlohmann::json& value) { write_at(out, value, 0); }

std::string to_pretty_text(const nlohmann::json& value) {
  std::string out;
  write_pretty(out, value);
  return out;
}

}  // namespace support::json
