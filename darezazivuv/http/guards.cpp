#include "darezazivuv/http/guards.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

namespace darezazivuv::http {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_port(std::string_view text) {
  // At most five digits keeps the value under 100000 before the range check, so it cannot
  // overflow; "" and "+80" fail.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// An IP literal or localhost, with or without a port.
bool is_local_host(std::string_view host) {
  boost::system::error_code ec;
  // A bracketed IPv6 literal: "[::1]:8080" gives "::1" to make_address_v6 and ":8080" to the port
  // check.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string literal(host.substr(1, close - 1));
    boost::asio::ip::make_address_v6(literal, ec);
    if (ec) return false;
    const auto rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  auto name = host;
  // Any other host splits at its first colon, so an unbracketed "::1" fails the port check.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (equals_ignoring_case(name, "localhost")) return true;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  return !ec;
}

}  // namespace

std::optional<std::string_view> listener_refusal(const RequestHead& head) {
  std::optional<std::string_view> host;
  int hosts = 0;
  for (const auto& field : head.headers) {
    if (field.name == "host") {
      ++hosts;
      host = field.value;
    }
  }
  // Zero or two Host headers both refuse, which also makes the dereference of host below valid.
  if (hosts != 1) return "the request must carry exactly one Host header";
  if (!is_local_host(*host)) return "Host must be an IP address or localhost";

  constexpr std::string_view kScheme = "http://";
  for (const auto& field : head.headers) {
    if (field.name == "origin") {
      const std::string_view origin = field.value;
      // An origin shorter than the scheme is compared whole against it and fails, so "null" is
      // refused here.
      if (!equals_ignoring_case(origin.substr(0, kScheme.size()), kScheme) ||
          !equals_ignoring_case(origin.substr(std::min(kScheme.size(), origin.size())), *host)) {
        return "cross-origin requests are refused";
      }
    } else if (field.name == "sec-fetch-site") {
      if (equals_ignoring_case(field.value, "cross-site") || equals_ignoring_case(field.value, "same-site")) {
        return "cross-site requests are refused";
      }
    }
  }
  return std::nullopt;
}

}  // namespace darezazivuv::http
