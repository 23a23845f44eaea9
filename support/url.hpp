#pragma once
// Absolute URLs taken apart the way a browser's address parser leaves them,
// for code that compares addresses or reads a query rather than merely
// sending a request: the scheme and a named host in lower case, a port that
// is the scheme's default dropped, an empty path of a web scheme as "/".
// Parsing is RFC 3986's (Boost.URL); dot segments are not resolved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

struct Url {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // as written, percent-encoded
  std::string host;  // lower case for a name; an IPv6 address in brackets; empty when none
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // percent-encoded, as written
  std::optional<std::string> query;   // percent-encoded, without the '?'
  std::optional<std::string> fragment;

  // The URL written out again from its parts.
  std::string text() const;
  // The value of the first pair of the query, read as form-urlencoded data
  // (names and values percent-decoded, '+' a space), whose name is `name`
  // byte for byte; none when no pair has that name.
  std::optional<std::string> query_value(std::string_view name) const;
};

// `text` as an absolute URL (a scheme is required); fails with the parser's
// own description.
Result<Url> parse_absolute_url(std::string_view text);

// Whether `host` (as `Url::host` holds it) names this machine's loopback
// interface: "localhost", an address in 127.0.0.0/8, or the IPv6 loopback
// address in brackets.
bool is_loopback_host(std::string_view host);

}  // namespace support
