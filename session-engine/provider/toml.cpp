#include "session-engine/provider/toml.hpp"

#include <nlohmann/json.hpp>

#include "support/json/writer.hpp"
#include "support/utf8.hpp"

namespace session_engine::provider {
namespace {

bool bare_key(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string valid;
  if (!support::is_valid_utf8(text)) {
    valid = support::decode_utf8_lossy(text);
    text = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_dotted_key(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '.';
    out += bare_key(segment) ? std::string(segment) : toml_basic_string(segment);
  }
  return out;
}

std::string toml_inline_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "\"\"";
    case nlohmann::json::value_t::string:
      return toml_basic_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += toml_inline_value(element);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += toml_inline_entry(it.key(), it.value());
      }
      return out + "}";
    }
    default:
      return support::json::to_text(value);
  }
}

std::string toml_inline_entry(std::string_view key, const nlohmann::json& value) {
  return toml_basic_string(key) + " = " + toml_inline_value(value);
}

}  // namespace session_engine::provider
