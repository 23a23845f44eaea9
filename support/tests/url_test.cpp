/*
 * Tests parse_absolute_url and the parsed Url. The tests cover its split into scheme, host,
 * optional port, path and optional query, the normalized text() it writes back, form-data reading
 * of one query value, and is_loopback_host. A rejected text comes back as an error with a
 * non-empty message.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Url, TakesAnAbsoluteUrlApartAsABrowserLeavesIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::string written;
  };
  // Scheme and host are lower-cased, but the path keeps its case. A port that equals the scheme's
  // own default, or is empty, becomes no port. A web URL with an empty path gets "/", and a URL
  // without an authority has an empty host and keeps the rest as its path.
  const std::vector<Case> cases = {
      {"a loopback listener", "http://127.0.0.1:1455/callback?code=a&state=b", "http",
       "127.0.0.1", 1455, "/callback", "code=a&state=b",
       "http://127.0.0.1:1455/callback?code=a&state=b"},
      {"the default port is dropped", "http://localhost:80/cb", "http", "localhost", std::nullopt,
       "/cb", std::nullopt, "http://localhost/cb"},
      {"https's default port", "https://h:443/", "https", "h", std::nullopt, "/", std::nullopt,
       "https://h/"},
      {"another scheme's default port is kept", "https://h:80/", "https", "h", 80, "/",
       std::nullopt, "https://h:80/"},
      {"scheme and name in lower case", "HTTP://LocalHost:8080/A", "http", "localhost", 8080, "/A",
       std::nullopt, "http://localhost:8080/A"},
      {"an empty web path is /", "http://h?x=1", "http", "h", std::nullopt, "/", "x=1",
       "http://h/?x=1"},
      {"an IPv6 host keeps its brackets", "http://[::1]:9/", "http", "[::1]", 9, "/", std::nullopt,
       "http://[::1]:9/"},
      {"an empty port is none", "http://h:/p", "http", "h", std::nullopt, "/p", std::nullopt,
       "http://h/p"},
      {"no authority", "urn:x:y", "urn", "", std::nullopt, "x:y", std::nullopt, "urn:x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = support::parse_absolute_url(c.text);
    // Stops before value() is read from a failed parse, and prints the full error.
    ASSERT_TRUE(url) << url.error().full();
    EXPECT_EQ(url.value().scheme, c.scheme);
    EXPECT_EQ(url.value().host, c.host);
    EXPECT_EQ(url.value().port, c.port);
    EXPECT_EQ(url.value().path, c.path);
    EXPECT_EQ(url.value().query, c.query);
    EXPECT_EQ(url.value().text(), c.written);
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  // Rejected inputs: empty text, a bare path, host:port with no scheme, a port above the 16-bit
  // limit of 65535, a space in the host, and a leading space.
  for (const char* text : {"", "/callback?code=a", "127.0.0.1:1455/cb", "http://h:99999/",
                           "http://a b/", " http://h/"}) {
    SCOPED_TRACE(text);
    auto url = support::parse_absolute_url(text);
    EXPECT_FALSE(url);
    if (!url) {
      EXPECT_FALSE(url.error().message().empty());
    }
  }
}

TEST(Url, ReadsTheFirstQueryPairOfANameAsFormData) {
  struct Case {
    const char* name;
    std::string text;
    std::string wanted;
    std::optional<std::string> value;
  };
  // Percent escapes and plus signs are decoded in both name and value before the name is compared
  // byte for byte. The first matching pair wins, a name without "=" gives the empty string, and no
  // match or no query gives nullopt.
  const std::vector<Case> cases = {
      {"percent-encoded", "http://h/?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb", "redirect_uri",
       "http://127.0.0.1:9/cb"},
      {"plus is a space", "http://h/?state=a+b%2B", "state", "a b+"},
      {"the first of two", "http://h/?state=1&state=2", "state", "1"},
      {"an encoded name", "http://h/?st%61te=x", "state", "x"},
      {"a name alone has the empty value", "http://h/?state&x=1", "state", ""},
      {"names compare byte for byte", "http://h/?State=x", "state", std::nullopt},
      {"no query", "http://h/", "state", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = support::parse_absolute_url(c.text);
    ASSERT_TRUE(url) << url.error().full();
    EXPECT_EQ(url.value().query_value(c.wanted), c.value);
  }
}

TEST(Url, KnowsTheLoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},      {"LOCALHOST", true},      {"127.0.0.1", true},
      {"127.255.0.9", true},    {"[::1]", true},          {"[0:0:0:0:0:0:0:1]", true},
      {"128.0.0.1", false},     {"10.0.0.1", false},      {"[::2]", false},
      {"::1", false},           {"localhost.evil", false}, {"evil.localhost", false},
      {"127.0.0.1.nip.io", false}, {"", false},            {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::is_loopback_host(c.host), c.loopback) << c.host;
  }
}

}  // namespace
