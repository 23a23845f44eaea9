#pragma once
// The document as the tests see it: built from the operations' routes and
// written once, read back as an order-keeping tree, and looked into by JSON
// pointer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "darezazivuv/api/record_schemas.hpp"
#include "darezazivuv/openapi/document.hpp"
#include "darezazivuv/openapi/operations.hpp"
#include "darezazivuv/openapi/tests/operation_routes.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace openapi_test {

namespace openapi = darezazivuv::openapi;

// The JSON text of the document of `kOperationRoutes`, with the schemas that
// live beside their records in the API module, as the router builds it.
inline const std::string& document_text() {
  static const std::string text = [] {
    std::vector<openapi::OperationAt> routes;
    for (const RouteRow& row : kOperationRoutes) {
      routes.push_back({row.method, row.path, openapi::find_operation(row.operation_id)});
    }
    return openapi::write_document(openapi::build_document(routes, darezazivuv::api::record_schemas()));
  }();
  return text;
}

// `text` read as a tree that keeps the members' order; a failure fails the test.
inline support::json::Node read_tree(std::string_view text) {
  auto read = support::json::read(text);
  if (!read) {
    ADD_FAILURE() << "not JSON: " << read.error().message;
    return support::json::Node::null();
  }
  return std::move(read).value();
}

// The node at JSON pointer `pointer` ("/paths/~1health/get"); null when none.
inline const support::json::Node* at(const support::json::Node& root, std::string_view pointer) {
  const support::json::Node* node = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    std::string token(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    for (std::size_t i; (i = token.find("~1")) != std::string::npos;) token.replace(i, 2, "/");
    for (std::size_t i; (i = token.find("~0")) != std::string::npos;) token.replace(i, 2, "~");
    const support::json::Node* next = nullptr;
    if (node->is_object()) {
      for (const auto& member : node->members()) {
        if (member.key == token) {
          next = &member.value;
          break;
        }
      }
    } else if (node->is_array() && !token.empty() &&
               token.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t index = std::stoul(token);
      if (index < node->elements().size()) next = &node->elements()[index];
    }
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

// The compact text of `node`, members in the order they were read.
inline std::string text_of(const support::json::Node& node) {
  std::string out;
  support::json::write(out, node);
  return out;
}

// The keys of object `node`, in order.
inline std::vector<std::string> keys_of(const support::json::Node& node) {
  std::vector<std::string> keys;
  for (const auto& member : node.members()) keys.push_back(member.key);
  return keys;
}

}  // namespace openapi_test
