/*
 * Turns a "file" URL into a local path. It checks the scheme without regard to case, accepts an
 * authority only when it is empty or "localhost", drops any query or fragment, and percent-decodes
 * what is left. The two helpers in the unnamed namespace exist only to serve this.
 */
#include "session-log/import/file_url.hpp"

#include <cctype>

namespace session_log::import {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching `tolower` as negative values,
    // which it does not accept.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it to be decoded; "100%" and "%zz" are copied through
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // For example, "%2F" gives 2*16+15 = 47, which is '/', and the loop then skips the two
      // digits.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> local_path_of_file_url(std::string_view text) {
  constexpr std::string_view kScheme = "file:";
  if (text.size() < kScheme.size() || !equals_ignoring_case(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t host_end = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, host_end);
    if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = percent_decoded(rest);
  // A URL with no slashes, such as "file:tmp/x", still yields an absolute path, "/tmp/x".
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

}  // namespace session_log::import
