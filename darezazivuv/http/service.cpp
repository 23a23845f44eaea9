/*
 * Looks a header up by exact, case-sensitive name, so callers pass lower case; the first match
 * wins.
 */
#include "darezazivuv/http/service.hpp"

namespace darezazivuv::http {

std::optional<std::string_view> find_header(const HeaderFields& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

}  // namespace darezazivuv::http
