/*
 * Builds the OpenAPI schema for an MCP server entry. record_schemas then lists it under the
 * component name "Server" for the reference document.
 */
#include "darezazivuv/api/record_schemas.hpp"

#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/openapi/model.hpp"

namespace darezazivuv {

// An MCP server entry in what both agents can take.
openapi::Schema mcp_config::Server::schema() {
  using openapi::array_of;
  using openapi::nullable;
  using openapi::object;
  using openapi::of_type;
  // command and url are nullable strings, so an entry can carry either one, and env is a
  // string-to-string map.
  return object()
      .with_field("command", nullable("string"))
      .with_field("args", array_of(of_type("string")))
      .with_field("env", object()
                             .with_additional_properties(of_type("string"))
                             .with_property_names(of_type("string"))
                             .with_description("For a command. Listed with the values masked."))
      .with_field("url", nullable("string"))
      .with_field("bearer_token_env_var",
                  nullable("string").with_description(
                      "For a URL: sent as `Authorization: Bearer <value of this variable>`,\n"
                      "read from the agent's environment, so the token is in no file."))
      .with_description(
          "A server, in what both agents can take: a command to run, or a URL with\n"
          "an optional bearer token read from an environment variable. Anything an\n"
          "agent can do beyond that is still listed, and edited in its own config.");
}

}  // namespace darezazivuv

namespace darezazivuv::api {

// A single entry, the server schema under the name "Server".
std::vector<openapi::NamedSchema> record_schemas() { return {{"Server", Server::schema()}}; }

}  // namespace darezazivuv::api
