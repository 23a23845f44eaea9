/*
 * Pure helpers that turn a user's text, uploads and attachments into the content a session
 * receives, called by messages.cpp between its own I/O steps.
 */
#include "darezazivuv/api/message_content.hpp"

#include "session-engine/upload_types.hpp"
#include "support/unicode.hpp"

namespace darezazivuv::api {

bool is_compact_command(std::string_view text) { return support::trim(text) == "/compact"; }

std::string final_text(std::string_view text, const std::vector<session_log::UserUpload>& uploads) {
  std::string out(text);
  if (uploads.empty()) return out;
  // Example: text "hi" with one upload /u/a.png, image/png, 10 bytes becomes
  // "hi\n\n<user-uploads>\n/u/a.png (image/png, 10 bytes)\n</user-uploads>".
  out += "\n\n<user-uploads>\n";
  for (const auto& upload : uploads) {
    out += upload.path;
    out += " (";
    out += upload.mime;
    out += ", ";
    out += std::to_string(upload.size_bytes);
    out += " bytes)\n";
  }
  out += "</user-uploads>";
  return out;
}

std::optional<std::string_view> inline_block_type(std::string_view mime) {
  if (mime.starts_with("image/")) return "image";
  if (mime == "application/pdf") return "document";
  return std::nullopt;
}

nlohmann::json inlined_block(std::string_view type, std::string_view mime, std::string base64) {
  return {{"type", type},
          {"source", {{"type", "base64"}, {"media_type", mime}, {"data", std::move(base64)}}}};
}

std::optional<PastedFile> pasted_file(const nlohmann::json& attachment) {
  if (!attachment.is_object()) return std::nullopt;
  auto source = attachment.find("source");
  if (source == attachment.end() || !source->is_object()) return std::nullopt;
  auto type = source->find("type");
  auto media_type = source->find("media_type");
  auto data = source->find("data");
  // Every failed check yields none, and the caller then passes the attachment on unchanged; the
  // same happens for a media type the upload table has no extension for.
  if (type == source->end() || !type->is_string() || *type != "base64") return std::nullopt;
  if (media_type == source->end() || !media_type->is_string()) return std::nullopt;
  if (data == source->end() || !data->is_string()) return std::nullopt;
  const auto& mime = media_type->get_ref<const std::string&>();
  auto extension = session_engine::blobs::extension_for_mime(mime);
  if (!extension) return std::nullopt;
  // `data` points into `attachment`, so the attachment must stay alive and unmoved while the
  // result is used.
  return PastedFile{mime, std::string(*extension), &data->get_ref<const std::string&>()};
}

nlohmann::json message_content(std::string text, std::vector<nlohmann::json> blocks) {
  if (blocks.empty()) return nlohmann::json(std::move(text));
  nlohmann::json content = nlohmann::json::array();
  content.push_back({{"type", "text"}, {"text", std::move(text)}});
  for (auto& block : blocks) content.push_back(std::move(block));
  return content;
}

}  // namespace darezazivuv::api
