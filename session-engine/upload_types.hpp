#pragma once
// The file types a client may upload, and the MIME type stored with each.
//
// One table serves both directions: an uploaded file's name gives its blob
// extension and type, and a pasted attachment's media type gives the
// extension its blob is stored under. SVG is deliberately absent: an uploaded
// SVG would be served back from our origin and could carry script; agents may
// still present one as an image.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace session_engine::blobs {

struct UploadType {
  std::string_view extension;  // lower case, without a dot
  std::string_view mime;       // with its charset parameter for text
};

// The table, in the order lookups and messages use.
std::span<const UploadType> upload_types();

struct UploadMatch {
  std::string extension;  // lower-cased
  std::string_view mime;
};

// The type of an upload named `file_name`, by the ASCII-lower-cased text after
// its last "." (empty when there is no "." or nothing follows it). An
// extension outside the table is a request error that names it and lists the
// allowed ones; the upload route returns its text unchanged.
support::Result<UploadMatch> mime_for_extension(std::string_view file_name);

// The extension of the first row whose MIME type is exactly `mime`, parameters
// included: "text/plain" without its charset has none.
std::optional<std::string_view> extension_for_mime(std::string_view mime);

}  // namespace session_engine::blobs
