#include "darezazivuv/openapi/page.hpp"

namespace darezazivuv::openapi {

namespace {

// Lines 1 to 15 up to the document, and the rest after it. Line 14 turns
// off the viewer's default fonts, which it would otherwise fetch from its
// maker's servers: the page's policy allows no other origin, and every
// blocked font would be a violation report. Line 17 loads the viewer from
// the daemon itself.
constexpr std::string_view kBeforeDocument =
    "<!doctype html>\n"
    "<html>\n"
    "<head>\n"
    "    <title>Scalar</title>\n"
    "    <meta charset=\"utf-8\"/>\n"
    "    <meta\n"
    "            name=\"viewport\"\n"
    "            content=\"width=device-width, initial-scale=1\"/>\n"
    "</head>\n"
    "<body>\n"
    "\n"
    "<script\n"
    "        id=\"api-reference\"\n"
    "        type=\"application/json\" "
    "data-configuration=\"{&quot;withDefaultFonts&quot;:false}\">\n"
    "    ";

constexpr std::string_view kAfterDocument =
    "\n"
    "</script>\n"
    "<script src=\"/docs/api-reference.js\"></script>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string render_page(std::string_view document_json) {
  std::string page;
  page.reserve(kBeforeDocument.size() + document_json.size() + kAfterDocument.size());
  page += kBeforeDocument;
  page += document_json;
  page += kAfterDocument;
  return page;
}

}  // namespace darezazivuv::openapi
