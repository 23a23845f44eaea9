#pragma once
// The component schemas of the API reference document that live beside their
// request records in this module rather than in the document's own files.

#include <vector>

#include "darezazivuv/openapi/document.hpp"

namespace darezazivuv::api {

// Each such schema under its component name, for `openapi::build_document`.
std::vector<openapi::NamedSchema> record_schemas();

}  // namespace darezazivuv::api
