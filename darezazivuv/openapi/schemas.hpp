#pragma once
// The component schemas this module builds: the request bodies and the
// `Agent` and `Scope` path parameter values. Schemas that live beside their
// records elsewhere (the MCP server entry) reach the document through
// `build_document`'s `outside`.

#include <optional>
#include <span>
#include <string_view>

#include "darezazivuv/openapi/model.hpp"

namespace darezazivuv::openapi {

// The fourteen request-body schemas that the document registers before any
// operation names one, in that order.
std::span<const std::string_view> listed_schemas();

// The component schema called `name`; none when this module has no such one.
std::optional<Schema> component_schema(std::string_view name);

}  // namespace darezazivuv::openapi
