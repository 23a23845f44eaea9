#pragma once
// The API reference page: a fixed HTML template with the document's JSON
// inlined in an `application/json` script element, which the viewer script
// reads by its id. The viewer is served by the daemon itself, at
// `kViewerPath`, so the page loads nothing from anywhere else.

#include <string>
#include <string_view>

namespace darezazivuv::openapi {

// Where the page loads the viewer script from: the daemon's own route.
inline constexpr std::string_view kViewerPath = "/docs/api-reference.js";

// The page's content type.
inline constexpr std::string_view kPageContentType = "text/html; charset=utf-8";

// What the page may load and run: scripts only from the daemon's own origin
// (the inlined document is data, which no policy executes), the inline
// styles and data: fonts and images the viewer makes, and nothing from any
// other origin; no plugins, no base or form targets, no framing.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page with `document_json` in place of the template's `$spec`, once
// and unescaped: the JSON text is written so that it cannot end the element.
std::string render_page(std::string_view document_json);

}  // namespace darezazivuv::openapi
