#pragma once
// One MCP server in the agent-neutral form both agent programs can take (a
// command with its arguments and environment, or a URL with an optional
// bearer token read from an environment variable), and the record a listing
// reads each agent's own entries back into.
//
// `Server` is the request body of PUT /api/v1/mcp/{agent}/{scope}/{name}; its
// table below is its JSON form: every key may be left out, `null` is "absent"
// for the three optional texts and refused for `args` and `env`, a key given
// twice is refused, and any other key (a `type` or `headers` copied from an
// agent's own entry) is ignored.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.hpp"

namespace darezazivuv::openapi {
struct Schema;
}

namespace darezazivuv::mcp_config {

struct Server {
  std::optional<std::string> command{};  // a server spoken to over stdin and stdout
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};  // ordered by variable name
  std::optional<std::string> url{};          // a server spoken to over HTTP
  // The agent's own variable whose value is sent as the bearer token.
  std::optional<std::string> bearer_token_env_var{};

  // The same server with every `env` value replaced by "*****" (names kept),
  // as every listing answers it: `env` values may be secrets.
  Server masked() const;

  // Its component schema in the API reference document, defined beside the
  // document's other record schemas (api/record_schemas.cpp).
  static openapi::Schema schema();

  bool operator==(const Server&) const = default;
};

// One server as read back from an agent's configuration.
struct ListedServer {
  std::string name{};
  // How the agent reaches it, in the source's own words ("stdio", "http",
  // "sse", "streamable_http", ...): free text, passed through.
  std::string transport{};
  Server server{};

  bool operator==(const ListedServer&) const = default;
};

// The listing form: `name`, `transport`, and of the server what is set
// (`command`, `url`, `bearer_token_env_var` when present, `args` and `env`
// when not empty); members in key order.
nlohmann::json to_json(const ListedServer& listed);

}  // namespace darezazivuv::mcp_config

namespace support::json {

template <>
struct Describe<darezazivuv::mcp_config::Server> {
  using R = darezazivuv::mcp_config::Server;
  static constexpr std::string_view name = "Server";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("command", &R::command),
      field("args", &R::args, defaulted),
      field("env", &R::env, defaulted),
      field("url", &R::url),
      field("bearer_token_env_var", &R::bearer_token_env_var),
  };
};

}  // namespace support::json
