// A minimal MCP server on standard input and output, for the peer tests: it
// answers `initialize` (echoing the client's protocol version), `ping` and
// `tools/list` (one tool, `probe_echo`), refuses any other request, and
// ignores notifications. It ends when its input ends.

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
  using nlohmann::json;
  std::string line;
  while (std::getline(std::cin, line)) {
    const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    const std::string method = message.value("method", "");
    json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (method == "initialize") {
      const json params = message.value("params", json::object());
      answer["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-06-18")},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "probe"}, {"version", "1.0.0"}}}};
    } else if (method == "ping") {
      answer["result"] = json::object();
    } else if (method == "tools/list") {
      answer["result"] = {
          {"tools",
           {{{"name", "probe_echo"},
             {"description", "Echoes its text."},
             {"inputSchema",
              {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}}}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
