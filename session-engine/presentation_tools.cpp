/*
 * Implements the two presentation tools. Each public handler runs an answer function that returns
 * a Result, and to_result turns a failure into an error tool result. An answer function checks its
 * arguments, resolves a path against cwd, reads the file whole within a byte limit, stores the
 * bytes with blobs::put_bytes, and writes the compact JSON answer through answer(). Cancellation
 * is checked before each slow step, so a cancelled call never stores a blob.
 */
#include "session-engine/presentation_tools.hpp"
#include "support/json/error_text.hpp"
#include "support/json/writer.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "session-engine/ascii_case.hpp"
#include "session-engine/blob_store.hpp"
#include "session-engine/path_display.hpp"
#include "session-engine/presented_file.hpp"
#include "support/unicode.hpp"

namespace session_engine::tools {
namespace {

struct ImageType {
  std::string_view extension;
  std::string_view mime;
};

// Lookup is an exact match on the lowercased extension, and this order is the order listed in the
// unsupported-extension error; jpg and jpeg share a MIME type.
constexpr std::array<ImageType, 8> kImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
}};

struct TextFormat {
  std::string_view name;
  std::string_view mime;
  // The extension the stored blob gets, chosen by format rather than by the source file's name.
  std::string_view blob_extension;
};

constexpr TextFormat kMarkdown{"markdown", "text/markdown; charset=utf-8", "md"};
constexpr TextFormat kPlainText{"text", "text/plain; charset=utf-8", "txt"};

// The member `key` of `arguments` when it is a string.
std::optional<std::string> string_argument(const nlohmann::json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  // A member of another type counts as absent, so `"path": 5` yields the missing-argument error.
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The answer that the media-event builder reads back. nlohmann's object keeps
// its members in key order, which is the order the answer is written in.
std::string answer(const std::optional<std::filesystem::path>& path, const std::string& blob,
                   std::string_view mime, std::uint64_t size,
                   const std::optional<std::optional<std::string>>& title,
                   const std::optional<std::string>& caption) {
  nlohmann::json out = nlohmann::json::object();
  out["fernhollow"] = "media";
  out["presented"] = true;
  out["path"] = path ? nlohmann::json(display(*path)) : nlohmann::json(nullptr);
  out["blob"] = blob;
  out["mime"] = std::string(mime);
  out["size_bytes"] = size;
  // The title is doubly optional: an empty outer value, as for images, leaves the key out, while
  // an outer value holding nothing writes null.
  if (title) out["title"] = or_null(*title);
  out["caption"] = or_null(caption);
  return support::json::to_text(out);
}

support::Error cancelled() { return support::Error("tool call cancelled"); }

support::Result<std::string> present_image_answer(const nlohmann::json& arguments,
                                                  const std::filesystem::path& cwd,
                                                  const std::filesystem::path& blobs_dir,
                                                  const ToolCallContext& call) {
  auto argument = string_argument(arguments, "path");
  if (!argument) return support::failure("missing required argument: path");
  auto caption = string_argument(arguments, "caption");
  auto path = resolve(cwd, *argument);
  // The MIME type is checked before any read, so an unsupported extension fails without touching
  // the file. That also means the extension below is never empty, because no table row matches "".
  TRY(auto mime, image_mime(path));
  auto extension = ascii_lower(path_extension(path).value_or(""));

  // Checked before the read and again before the store, so a call cancelled at either point writes
  // no blob.
  if (call.is_cancelled()) return support::failure(cancelled());
  TRY(auto bytes, read_presented_file(path, kImageByteLimit, ""));
  if (call.is_cancelled()) return support::failure(cancelled());
  TRY(auto blob, blobs::put_bytes(blobs_dir, bytes, extension));
  return answer(path, blob, mime, bytes.size(), std::nullopt, caption);
}

support::Result<std::string> present_text_answer(const nlohmann::json& arguments,
                                                 const std::filesystem::path& cwd,
                                                 const std::filesystem::path& blobs_dir,
                                                 const ToolCallContext& call) {
  auto content = string_argument(arguments, "content");
  auto argument = string_argument(arguments, "path");
  // Exactly one source is accepted; both or neither are refused before any file is read.
  if (content && argument) return support::failure("pass content or path, not both");
  if (!content && !argument) return support::failure("missing required argument: content or path");

  std::string text;
  std::optional<std::filesystem::path> source;
  // Inline content defaults to markdown, and a file whose extension is not markdown to plain text.
  // An explicit format overrides either, so notes.txt with "markdown" is stored as md.
  const TextFormat* format = &kMarkdown;
  if (content) {
    text = std::move(*content);
  } else {
    auto path = resolve(cwd, *argument);
    if (call.is_cancelled()) return support::failure(cancelled());
    TRY(text, read_presented_file(path, kTextByteLimit, " for presented text"));
    if (!support::is_valid_utf8(text)) {
      return support::failure(fmt::format("{} is not valid UTF-8 text", display(path)));
    }
    if (!is_markdown_path(path)) format = &kPlainText;
    source = std::move(path);
  }

  if (auto chosen = string_argument(arguments, "format")) {
    if (*chosen == kMarkdown.name) {
      format = &kMarkdown;
    } else if (*chosen == kPlainText.name) {
      format = &kPlainText;
    } else {
      return support::failure(fmt::format("unknown format {}; expected \"markdown\" or \"text\"",
                                          support::json::quoted(*chosen)));
    }
  }
  // Applies to both sources; content of only white space, such as "  \n", is refused.
  if (support::trim(text).empty()) {
    return support::failure("refusing to present empty text — there would be nothing on the card");
  }
  // Inline content has not been through the bounded read, so the same limit is applied to it here.
  if (text.size() > kTextByteLimit) {
    return support::failure(fmt::format("presented text is {} bytes, above the {} byte limit",
                                        text.size(), kTextByteLimit));
  }

  if (call.is_cancelled()) return support::failure(cancelled());
  TRY(auto blob, blobs::put_bytes(blobs_dir, text, format->blob_extension));
  // The optional title converts into an engaged outer optional, so text answers always carry a
  // "title" key, null when none was passed.
  return answer(source, blob, format->mime, text.size(), string_argument(arguments, "title"),
                string_argument(arguments, "caption"));
}

// The one place failures become tool errors; both public handlers go through it.
SdkMcpToolResult to_result(support::Result<std::string> answered) {
  if (!answered) return tool_error(answered.error());
  return tool_result(std::move(answered).value());
}

}  // namespace

SdkMcpToolResult present_image(const nlohmann::json& arguments, const std::filesystem::path& cwd,
                               const std::filesystem::path& blobs_dir,
                               const ToolCallContext& call) {
  return to_result(present_image_answer(arguments, cwd, blobs_dir, call));
}

SdkMcpToolResult present_text(const nlohmann::json& arguments, const std::filesystem::path& cwd,
                              const std::filesystem::path& blobs_dir, const ToolCallContext& call) {
  return to_result(present_text_answer(arguments, cwd, blobs_dir, call));
}

support::Result<std::string_view> image_mime(const std::filesystem::path& path) {
  auto extension = path_extension(path).value_or("");
  auto lower = ascii_lower(extension);
  for (const auto& row : kImageTypes) {
    if (row.extension == lower) return row.mime;
  }
  std::string supported;
  for (const auto& row : kImageTypes) {
    if (!supported.empty()) supported += ", ";
    supported += row.extension;
  }
  // The message quotes the extension as written and lists the table; "chart.TIFF" gives
  // `unsupported image extension "TIFF"; supported: png, jpg, jpeg, gif, webp, svg, avif, bmp`.
  return support::failure(fmt::format("unsupported image extension {}; supported: {}",
                                      support::json::quoted(extension), supported));
}

bool is_markdown_path(const std::filesystem::path& path) {
  // A path with no extension compares as "", which is not markdown.
  auto extension = ascii_lower(path_extension(path).value_or(""));
  return extension == "md" || extension == "markdown" || extension == "mdx";
}

SdkMcpToolResult tool_result(std::string text) {
  SdkMcpToolResult result;
  result.content.push_back({{"type", "text"}, {"text", std::move(text)}});
  return result;
}

SdkMcpToolResult tool_error(const support::Error& error) {
  // The error's full text becomes the single text item, and the flag marks the result as an error.
  SdkMcpToolResult result = tool_result(error.full());
  result.is_error = true;
  return result;
}

}  // namespace session_engine::tools
