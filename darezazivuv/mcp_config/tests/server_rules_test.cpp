/*
 * Tests the checks made on a server's name and body. check_server_name and validate_server both
 * return Result<void>, and each table compares full error text, where empty text means accepted.
 * Two further tests pin down what decoding a Server from JSON refuses outright, and show that
 * masked() hides only env values.
 */
#include "darezazivuv/mcp_config/server_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/record_decode.hpp"

namespace darezazivuv::mcp_config {
namespace {

// The bounds in this message are counted in bytes of ASCII characters. The tests below use 64 and
// 65 copies of `a`, and a non-ASCII letter fails the rule.
constexpr const char* kNameRule = "a server name is 1\u201364 letters, digits, `-` or `_`";
constexpr const char* kEither = "give either a command or an http(s) URL";
constexpr const char* kBearer = "a bearer token is for a URL, not a command";
constexpr const char* kArgsEnv = "args and env are for a command, not a URL";

// Success maps to an empty string, so a single EXPECT_EQ checks both acceptance and the exact
// message.
std::string failure_of(const support::Result<void>& result) {
  return result ? std::string() : result.error().full();
}

// `--help` passes the character rule but still gets the dash message. `a-` shows that only a
// leading dash is refused. The reserved name is matched case-sensitively, so only the
// all-lowercase form is refused.
TEST(CheckServerName, Table) {
  struct Case {
    const char* name;
    std::string server_name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"64 bytes", std::string(64, 'a'), ""},
      {"65 bytes", std::string(65, 'a'), kNameRule},
      {"empty", "", kNameRule},
      {"every allowed kind", "Ab_9-z", ""},
      {"a space", "my server", kNameRule},
      {"a dot", "a.b", kNameRule},
      {"a letter outside ASCII", "caf\u00e9", kNameRule},
      {"a leading dash", "-x", "a server name cannot begin with `-`"},
      {"an option", "--help", "a server name cannot begin with `-`"},
      {"a dash inside", "a-", ""},
      {"the reserved name", "fernhollow", "`fernhollow` is fernhollow's own server"},
      {"the reserved name capitalised", "Fernhollow", ""},
      {"the reserved name in capitals", "FERNHOLLOW", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(check_server_name(c.server_name)), c.error);
  }
}

// On a decode failure the case is marked failed, and a default Server is returned so the table
// keeps going.
Server decoded(std::string_view body) {
  auto server = support::json::decode_text<Server>(body);
  EXPECT_TRUE(server) << body;
  return server ? std::move(server).value() : Server{};
}

TEST(ValidateServer, Table) {
  struct Case {
    const char* name;
    const char* body;
    std::string error;
  } cases[] = {
      {"empty object", "{}", kEither},
      {"a command", R"({"command":"srv"})", ""},
      {"a command with args and env", R"({"command":"srv","args":["-v"],"env":{"K":"v"}})", ""},
      {"an empty command", R"({"command":""})", kEither},
      {"a command holding a NUL byte", R"({"command":"/usr/bin/srv\u0000 --flag"})", kEither},
      {"a command and a url", R"({"command":"srv","url":"https://x"})", kEither},
      {"a null url beside a command", R"({"command":"srv","url":null})", ""},
      {"a command with a bearer variable", R"({"command":"srv","bearer_token_env_var":"T"})",
       kBearer},
      {"a url", R"({"url":"https://example.com/mcp"})", ""},
      {"exactly http://", R"({"url":"http://"})", ""},
      {"a url with a bearer variable", R"({"url":"http://x","bearer_token_env_var":"T"})", ""},
      {"a scheme in capitals", R"({"url":"HTTPS://example.com"})", kEither},
      {"another scheme", R"({"url":"ftp://example.com"})", kEither},
      {"a url shorter than a scheme", R"({"url":"http:/"})", kEither},
      {"a url with env", R"({"url":"https://x","env":{"K":"v"}})", kArgsEnv},
      {"a url with an argument", R"({"url":"https://x","args":["a"]})", kArgsEnv},
      {"a bearer variable alone", R"({"bearer_token_env_var":"T"})", kEither},
      {"an agent's own type and headers", R"({"url":"https://x","type":"sse","headers":{"A":"b"}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(validate_server(decoded(c.body))), c.error);
  }
}

// Decoding is stricter than the readers. Null args or env, non-string values and repeated keys all
// fail the decode itself.
TEST(ServerBody, NullIsRefusedForArgsAndEnvAndRepeatsAreRefused) {
  for (const char* body : {R"({"command":"x","args":null})", R"({"command":"x","env":null})",
                           R"({"command":"x","env":{"K":1}})", R"({"command":"x","command":"y"})",
                           R"({"command":"x","args":[1]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(support::json::decode_text<Server>(body));
  }
}

// Every env value, even an empty one, becomes five asterisks. Restoring env must give back a
// Server equal to the original, which shows nothing else changed.
TEST(ServerMasked, ReplacesEveryValueAndKeepsTheRest) {
  Server server{.command = "srv", .args = {"a"}, .env = {{"A", "secret"}, {"B", ""}}};
  Server masked = server.masked();
  EXPECT_EQ(masked.env, (std::map<std::string, std::string>{{"A", "*****"}, {"B", "*****"}}));
  masked.env = server.env;
  EXPECT_EQ(masked, server);
}

}  // namespace
}  // namespace darezazivuv::mcp_config
