#pragma once
// The presentation tools: how an agent shows the user an image
// (`present_image`) or a text document (`present_text`) as a card of its own.
//
// A call copies the bytes into the blob store and answers with one compact
// JSON object naming the blob, so the bytes never enter the agent's context:
//   {"blob":"…","caption":null,"fernhollow":"media","mime":"image/png",
//    "path":"/work/chart.png","presented":true,"size_bytes":48213}
// ("title" too for text). The event model reads that answer back into a
// `media` event, which is what clients render.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "session-engine/sdk_mcp_tool.hpp"
#include "support/error.hpp"

namespace session_engine::tools {

// The name of the in-process MCP server that offers the tools.
inline constexpr std::string_view kServerName = "fernhollow";

// The largest image and text that can be presented. A file is read whole, so
// these bound a call's memory.
inline constexpr std::uint64_t kImageByteLimit = 20'971'520;
inline constexpr std::uint64_t kTextByteLimit = 1'048'576;

// The server "fernhollow" with `present_image` then `present_text`. Their
// handlers resolve relative paths against `cwd` and store into `blobs_dir`.
SdkMcpToolSet tool_definitions(const std::filesystem::path& cwd,
                               const std::filesystem::path& blobs_dir);

// The two handlers. Arguments that are not an object read as having no
// members; members the schema does not name are ignored.
SdkMcpToolResult present_image(const nlohmann::json& arguments, const std::filesystem::path& cwd,
                               const std::filesystem::path& blobs_dir,
                               const ToolCallContext& call = {});
SdkMcpToolResult present_text(const nlohmann::json& arguments, const std::filesystem::path& cwd,
                              const std::filesystem::path& blobs_dir,
                              const ToolCallContext& call = {});

// The image MIME type of `path`'s extension, whatever its case; otherwise
// `unsupported image extension "tiff"; supported: png, jpg, …`.
support::Result<std::string_view> image_mime(const std::filesystem::path& path);

// Whether `path`'s extension is md, markdown or mdx, whatever its case.
bool is_markdown_path(const std::filesystem::path& path);

// A result of one text item: `text`, not an error.
SdkMcpToolResult tool_result(std::string text);

// A result of one text item carrying `error` in full, flagged as an error.
SdkMcpToolResult tool_error(const support::Error& error);

}  // namespace session_engine::tools
