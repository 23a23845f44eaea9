#pragma once
// The API-reference viewer, embedded in the program when it is built: the
// browser bundle of the pinned npm package (viewer/package-lock.json), never
// fetched from anywhere at run time. Its SHA-256 is taken at build time and
// serves as the entity tag of GET /docs/api-reference.js.

#include <string_view>

namespace darezazivuv::openapi {

struct ViewerScript {
  std::string_view bytes;       // the bundle, byte for byte as the package ships it
  std::string_view sha256_hex;  // of `bytes`, lower-case hex
  std::string_view package;     // "name@version" of the package it came from
  // The package's licence notice, which travels with the copy.
  std::string_view notice;
};

// The script's content type.
inline constexpr std::string_view kViewerContentType = "text/javascript; charset=utf-8";

// The embedded viewer.
const ViewerScript& viewer_script();

}  // namespace darezazivuv::openapi
