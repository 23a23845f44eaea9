#pragma once
// GET /api/v1/blobs/{name}: one file of the blob store, with its type from
// the name's extension, a year of public caching, a sandboxing policy, no
// sniffing, and the name a person gave it when an upload row records one.
//
// The file is sent from the open file in chunks read on the blocking pool,
// its length taken from the open file, so a large blob never sits in memory.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

boost::asio::awaitable<http::Response> blob(Call& call);

// Whether `name` is a blob name this route serves: 64 lower-case hex digits,
// ".", 1 to 8 characters from a-z and 0-9.
bool is_served_blob_name(std::string_view name);
// The content type of a served blob by its extension; application/octet-stream
// for any extension outside the table.
std::string_view blob_content_type(std::string_view extension);
// The `content-disposition` value offering `file_name`: "inline" for images
// and text, "attachment" otherwise, an ASCII fallback with one "_" per
// character outside printable ASCII (and for '"' and '\'), and the UTF-8
// name percent-encoded as an RFC 5987 value.
std::string content_disposition(std::string_view content_type, std::string_view file_name);

}  // namespace darezazivuv::api
