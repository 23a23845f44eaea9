/*
 * Splits an absolute URL into a Url using Boost.URL's RFC 3986 parser. Along the way it
 * lower-cases the scheme and any named host, drops a port equal to the scheme's default, and gives
 * an empty web path "/". Url::text puts the parts back together, and Url::query_value reads the
 * kept query as form data. is_loopback_host takes a host in the form Url::host holds it: a name,
 * an IPv4 address, or IPv6 in brackets.
 */
#include "support/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <system_error>

namespace support {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The port a scheme implies, which a browser's parser drops when written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Schemes whose empty path a browser writes as "/".
bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

}  // namespace

Result<Url> parse_absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return failure(parsed.error().message());
  const boost::urls::url_view& view = *parsed;
  Url url;
  url.scheme = ascii_lower(view.scheme());
  if (view.has_userinfo()) url.userinfo = std::string(view.encoded_userinfo());
  if (view.has_authority()) {
    // The port is cut off the combined text. With "Example.com:8080", the length 16 minus 4 port
    // digits minus 1 for the colon leaves 11 characters, "Example.com". A trailing ':' with no
    // digits is also removed here.
    url.host = std::string(view.encoded_host_and_port());
    url.host.resize(view.encoded_host_and_port().size() -
                    (view.has_port() ? view.port().size() + 1 : 0));
    // Only registered names are lower-cased. IP literals keep their bytes as written.
    if (view.host_type() == boost::urls::host_type::name) url.host = ascii_lower(url.host);
  }
  if (view.has_port() && !view.port().empty()) {
    // The grammar allows any run of digits; a port is at most 65535.
    const std::string_view digits = view.port();
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A run of digits too long for unsigned makes from_chars report an error, and "99999" fails
    // the range check.
    if (error != std::errc() || end != digits.data() + digits.size() || number > 65535) {
      return failure("invalid port " + std::string(digits));
    }
    const auto port = static_cast<std::uint16_t>(number);
    // For a scheme with no default, nullopt never equals the port, so the port is kept. https with
    // 443 drops it, while 8443 stays.
    if (port != default_port(url.scheme)) url.port = port;
  }
  url.path = std::string(view.encoded_path());
  if (url.path.empty() && view.has_authority() && is_web_scheme(url.scheme)) url.path = "/";
  if (view.has_query()) url.query = std::string(view.encoded_query());
  if (view.has_fragment()) url.fragment = std::string(view.encoded_fragment());
  return url;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  // "//" is written only when there is a host, userinfo or port to put after it.
  if (!host.empty() || userinfo || port) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> Url::query_value(std::string_view name) const {
  if (!query) return std::nullopt;
  // A query the parser rejects is treated as having no pair at all.
  auto params = boost::urls::parse_query(*query);
  if (!params) return std::nullopt;
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  for (const auto& encoded : *params) {
    std::string key;
    // The first pair whose decoded key matches wins. A pair written without '=' gives an empty
    // value.
    encoded.key.decode(form, boost::urls::string_token::assign_to(key));
    if (key != name) continue;
    std::string value;
    if (encoded.has_value) encoded.value.decode(form, boost::urls::string_token::assign_to(value));
    return value;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  const std::string name = ascii_lower(host);
  if (name == "localhost") return true;
  // "[]" is too short for this branch and falls through to the IPv4 check, which rejects it.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace support
