/*
 * Maps upload file names to blob extensions and MIME types, and MIME types back to extensions,
 * through one fixed table. `mime_for_extension` returns the first row matching the lower-cased
 * text after the last dot, or a request error listing every extension in table order.
 * `extension_for_mime` compares the whole MIME string, so "image/jpeg", shared by two rows, gives
 * the earlier "jpg".
 */
#include "session-engine/upload_types.hpp"

#include <fmt/format.h>

#include <array>

#include "session-engine/ascii_case.hpp"
#include "support/utf8.hpp"

namespace session_engine::blobs {
namespace {

constexpr std::array<UploadType, 11> kUploadTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
}};

}  // namespace

std::span<const UploadType> upload_types() { return kUploadTypes; }

support::Result<UploadMatch> mime_for_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // "a.tar.PNG" gives "png"; a name without a dot, or ending in one, gives an empty extension,
  // which matches no row.
  std::string extension =
      dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
  for (const auto& row : kUploadTypes) {
    if (row.extension == extension) return UploadMatch{std::move(extension), row.mime};
  }
  std::string allowed;
  for (const auto& row : kUploadTypes) {
    if (!allowed.empty()) allowed += ", ";
    allowed += row.extension;
  }
  return support::failure(support::Error::request(fmt::format(
      "cannot upload a .{} file; allowed: {}", support::decode_utf8_lossy(extension), allowed)));
}

std::optional<std::string_view> extension_for_mime(std::string_view mime) {
  for (const auto& row : kUploadTypes) {
    if (row.mime == mime) return row.extension;
  }
  return std::nullopt;
}

}  // namespace session_engine::blobs
