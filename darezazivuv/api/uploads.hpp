#pragma once
// POST /api/v1/sessions/{id}/uploads: one file, its raw bytes as the body and
// its name in `filename`, streamed into the blob store under a 32 MiB limit,
// recorded as an upload of the session, and copied where its agent reads it.
// The same bytes under the same name give the same answer again.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "darezazivuv/api/call.hpp"
#include "darezazivuv/api/query_records.hpp"

namespace darezazivuv::api {

inline constexpr std::uint64_t kUploadLimit = 33'554'432;

boost::asio::awaitable<http::Response> upload(Call& call, UploadQuery query);

// The name an upload is stored under: `filename` in Normalization Form C,
// reduced to its last path component; or 400 "filename {reason}".
std::variant<std::string, ErrorAnswer> upload_file_name(std::string_view filename);

}  // namespace darezazivuv::api
