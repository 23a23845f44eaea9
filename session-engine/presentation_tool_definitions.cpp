// What the agents are told about the presentation tools: names, descriptions
// and input schemas. The wording steers when an agent reaches for a tool, so
// it changes only deliberately; tests hold it byte for byte.

#include <nlohmann/json.hpp>

#include "session-engine/presentation_tools.hpp"

namespace session_engine::tools {
namespace {

// Shown to the agent as the tool's description, so the promise that the bytes stay out of its
// context must keep matching what present_image answers: a blob name, not the bytes.
constexpr const char* kPresentImageDescription =
    "Show an image file to the user in the fernhollow UI. The file is copied into durable storage "
    "and rendered inline in the conversation; its bytes do not enter your context. Use this "
    "whenever you produce or find an image the user should see (a chart, a screenshot, a "
    "diagram).";

// Only this description and the property texts tell the agent that content and path exclude each
// other; the schema below cannot say so, and present_text_answer enforces it.
constexpr const char* kPresentTextDescription =
    "Show a text document to the user as its own card in the fernhollow UI, rendered as markdown. "
    "Pass `content` for something you are writing now \u2014 a report, a summary, a plan, a table "
    "of results. Pass `path` instead to show a text file that already exists, whose bytes then "
    "never enter your context. This is for documents worth reading on their own; ordinary prose "
    "belongs in your reply, not here.";

// Every property of both schemas is a string with a description; enum and required lists are added
// by the callers.
nlohmann::json string_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

nlohmann::json present_image_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["path"] = string_property(
      "Image file to present; relative paths resolve against the session working directory");
  properties["caption"] = string_property("Optional short caption shown with the image");
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Only path is required; caption may be left out.
  schema["required"] = nlohmann::json::array({"path"});
  return schema;
}

nlohmann::json present_text_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["content"] =
      string_property("Text to present, written inline. Mutually exclusive with `path`.");
  properties["path"] = string_property(
      "Existing text file to present; relative paths resolve against the session working "
      "directory. Its bytes do not enter your context. Mutually exclusive with `content`.");
  properties["title"] = string_property("Short heading shown on the card");
  properties["format"] = string_property(
      "How to render. Defaults to markdown for inline content, and is taken from the file "
      "extension for `path`.");
  // The enum names the same two values present_text_answer accepts; any other value is refused
  // there with an error.
  properties["format"]["enum"] = nlohmann::json::array({"markdown", "text"});
  properties["caption"] = string_property("Optional short caption shown under the card");
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // No "required" list, since "exactly one of content or path" cannot be written as one; the
  // handler answers a wrong combination with an error result.
  return schema;
}

}  // namespace

SdkMcpToolSet tool_definitions(const std::filesystem::path& cwd,
                               const std::filesystem::path& blobs_dir) {
  // Each handler owns its copies of the two paths and only reads them, so
  // concurrent calls share nothing that changes.
  SdkMcpToolSet set;
  // The server takes its name from kServerName, so the name the header exports and the one
  // registered stay the same.
  set.name = std::string(kServerName);
  // Tools are pushed in the order the header promises, present_image first. Each handler forwards
  // the call context, so the cancellation checks in present_image_answer and present_text_answer
  // see it.
  set.tools.push_back(
      SdkMcpTool{"present_image", kPresentImageDescription, present_image_schema(),
                 [cwd, blobs_dir](const nlohmann::json& arguments, const ToolCallContext& call) {
                   return present_image(arguments, cwd, blobs_dir, call);
                 }});
  set.tools.push_back(
      SdkMcpTool{"present_text", kPresentTextDescription, present_text_schema(),
                 [cwd, blobs_dir](const nlohmann::json& arguments, const ToolCallContext& call) {
                   return present_text(arguments, cwd, blobs_dir, call);
                 }});
  return set;
}

}  // namespace session_engine::tools
