#pragma once
// The API reference document: built once from the router's routes, each of
// which carries its operation's entry, and written once as JSON text.
//
// The builder adds the operations in the fixed order of `assembly_order`,
// taking each from the route that names it, then registers the component
// schemas: the fourteen the document lists itself, then every schema that an
// operation names. Paths, the methods inside a path item, answers, body
// content, properties and components are written in their fixed or sorted
// orders, so the text does not depend on the order of the routes.

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "darezazivuv/openapi/model.hpp"

namespace darezazivuv::openapi {

// A route of the router that is an operation: its method in upper case
// ("GET", "PUT", "POST", "DELETE" or "PATCH"), its path template and its entry.
struct OperationAt {
  std::string_view method;
  std::string_view path;
  const Operation* operation = nullptr;
};

// A component schema that lives beside its record outside this module.
struct NamedSchema {
  std::string_view name;
  Schema schema;
};

struct PathItem {
  // By method, in the order they are written: get, put, post, delete, patch.
  std::array<const Operation*, 5> operations{};
};

struct Document {
  std::map<std::string, PathItem> paths;       // ascending byte order of the path
  std::map<std::string, Schema> components;   // ascending byte order of the name
};

// The operation ids in the order the document adds them.
std::span<const std::string_view> assembly_order();

// The document of the operations in `routes`. A route whose operation id is
// not in `assembly_order` is left out (the route-parity test shows it); a
// schema named by an operation that neither this module nor `outside`
// provides is a fault of the build and aborts with its name.
Document build_document(std::span<const OperationAt> routes,
                        std::span<const NamedSchema> outside = {});

// The document as one compact JSON text.
std::string write_document(const Document& document);

}  // namespace darezazivuv::openapi
