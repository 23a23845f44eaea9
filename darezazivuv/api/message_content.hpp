#pragma once
// What one user's message becomes before it reaches the session: the
// compaction command, the text with its `<user-uploads>` block, the blocks
// that inline small images and PDFs, and the content's string or array form.
// Pure functions; the endpoint in messages.cpp does the I/O around them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session-log/event_payload.hpp"

namespace darezazivuv::api {

// The largest upload inlined into a claude message as a block (1 MiB).
inline constexpr std::uint64_t kInlineLimit = 1'048'576;
// The largest pasted attachment a message may store (32 MiB decoded).
inline constexpr std::uint64_t kAttachmentLimit = 33'554'432;

// Whether `text`, without Unicode white space at either end, is exactly
// "/compact".
bool is_compact_command(std::string_view text);

// `text` unchanged when `uploads` is empty; else `text`, a blank line and a
// `<user-uploads>` block with one "{path} ({mime}, {size} bytes)" line per
// entry, in order, without a line feed after the closing tag.
std::string final_text(std::string_view text, const std::vector<session_log::UserUpload>& uploads);

// The block type a claude message inlines an upload of `mime` as: "image"
// for any image type, "document" for exactly "application/pdf", else none.
std::optional<std::string_view> inline_block_type(std::string_view mime);

// {"source":{"data":…,"media_type":…,"type":"base64"},"type":…}.
nlohmann::json inlined_block(std::string_view type, std::string_view mime, std::string base64);

// A pasted attachment a codex session stores: its `source` is an object with
// `type` "base64", a `media_type` of the upload table (compared exactly) and
// a string `data`.
struct PastedFile {
  std::string media_type;
  std::string extension;
  const std::string* data = nullptr;  // points into the attachment
};
std::optional<PastedFile> pasted_file(const nlohmann::json& attachment);

// The content the session receives: the final text alone when there is no
// block, else the text block followed by `blocks` in order.
nlohmann::json message_content(std::string text, std::vector<nlohmann::json> blocks);

}  // namespace darezazivuv::api
