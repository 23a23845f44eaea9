// An MCP server over standard input and output for the peer tests, offering
// one tool, "stdio_tool". It writes the value of its STUB_SECRET variable to
// the file named by its one argument, so that a test can see that the value
// reached it without it ever being on a command line.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* secret = std::getenv("STUB_SECRET");
  std::ofstream(argv[1]) << (secret != nullptr ? secret : "");
  for (std::string line; std::getline(std::cin, line);) {
    const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object() || !message.contains("id")) continue;
    const std::string method = message.value("method", "");
    json result = json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", message["params"].value("protocolVersion", "2025-06-18")},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "stub"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", {{{"name", "stdio_tool"}, {"description", "a tool over standard input"},
                            {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}}}};
    }
    std::cout << json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() << std::endl;
  }
}
