#pragma once
// The JSON text of the document's strings. The text is inlined into an HTML
// script element, which ends at the first `</` inside it and changes meaning
// after a `<!--`; neither can appear in what is written here.

#include <string>
#include <string_view>

namespace darezazivuv::openapi {

// Appends `text` as a JSON string escaped as the project's writer escapes it,
// with `</` written `<\/` and `<!--` written `<\u0021--`: the same value to
// a JSON reader, and inert inside a script element.
void append_script_safe_string(std::string& out, std::string_view text);

}  // namespace darezazivuv::openapi
