/*
 * Checks three helpers through case tables. media_payload turns a tool's text output into a Media
 * payload only when the whole output, give or take surrounding white space, is one marked JSON
 * object from a successful call with a valid blob name and a whole, non-negative size.
 * is_blob_name fixes the shape of stored blob names. slim_tool_use_result strips file bodies from
 * a tool's structured result.
 */
#include "session-log/media_payload.hpp"

#include <gtest/gtest.h>

#include "session-log/tests/event_printers.hpp"
#include "session-log/tool_use_result.hpp"

namespace session_log {
namespace {

using nlohmann::json;

// Passes is_blob_name below (64 lowercase characters, a dot, a short extension), so each refused
// case fails for its own reason, not for the blob.
const std::string kBlob = std::string(64, 'a') + ".png";

// members is spliced in before the closing brace and must begin with a comma, e.g.
// answer(",\"size_bytes\":0") ends with "image/png","size_bytes":0}.
std::string answer(const std::string& members) {
  return R"({"fernhollow":"media","blob":")" + kBlob + R"(","mime":"image/png")" + members + "}";
}

TEST(MediaPayload, FromAnswersOfThePresentationTools) {
  // tool_use_id comes from media_payload's first argument, not from the output.
  const EventPayload::Media bare{
      .tool_use_id = "t1", .blob = kBlob, .mime = "image/png", .size_bytes = 0};
  // Copies bare and applies one edit, so each expected payload states only how it differs.
  auto with = [&](auto change) {
    auto media = bare;
    change(media);
    return std::optional(media);
  };
  const struct {
    const char* name;
    std::string output;
    bool is_error;
    std::optional<EventPayload::Media> expected;
  } cases[] = {
      {"bare answer", answer(R"(,"size_bytes":0)"), false, bare},
      {"every member",
       answer(R"(,"size_bytes":9,"path":"/w/p.png","title":"T","caption":"C","x":1)"), false,
       with([](auto& m) {
         // Named members are copied over; the unknown member x is skipped without failing the
         // read.
         m.size_bytes = 9;
         m.path = "/w/p.png";
         m.title = "T";
         m.caption = "C";
       })},
      {"white space around", "\n  " + answer(R"(,"size_bytes":0)") + "\n", false, bare},
      {"mistyped optional is absent", answer(R"(,"size_bytes":0,"path":5,"caption":null)"), false,
       bare},
      {"failed call", answer(R"(,"size_bytes":0)"), true, std::nullopt},
      {"text before the answer", "saved: " + answer(R"(,"size_bytes":0)"), false, std::nullopt},
      {"text after the answer", answer(R"(,"size_bytes":0)") + " done", false, std::nullopt},
      {"marker in another case",
       R"({"fernhollow":"Media","blob":")" + kBlob + R"(","mime":"m","size_bytes":1})", false,
       std::nullopt},
      {"no marker", R"({"blob":")" + kBlob + R"(","mime":"m","size_bytes":1})", false,
       std::nullopt},
      {"size with a fraction", answer(R"(,"size_bytes":1.0)"), false, std::nullopt},
      {"negative size", answer(R"(,"size_bytes":-1)"), false, std::nullopt},
      {"size as text", answer(R"(,"size_bytes":"1")"), false, std::nullopt},
      {"no size", answer(""), false, std::nullopt},
      {"not JSON", "Image saved to /w/p.png", false, std::nullopt},
      {"array", "[1]", false, std::nullopt},
      {"forged blob name", R"({"fernhollow":"media","blob":"../../x","mime":"m","size_bytes":1})",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_payload("t1", c.output, c.is_error), c.expected);
  }
}

// Exactly 64 lowercase characters before the dot (63, 65 or uppercase fail), then an extension of
// 1 to 16 characters, none uppercase and no slash; no dot, an empty extension, a path or an empty
// string fails.
TEST(MediaPayload, BlobNames) {
  const std::string digest(64, 'f');
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {digest + ".png", true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.md", true},
      {digest + "." + std::string(16, 'z'), true},
      {digest + "." + std::string(17, 'z'), false},
      {digest + ".", false},
      {digest, false},
      {digest + ".PNG", false},
      {digest + ".p/g", false},
      {std::string(64, 'F') + ".png", false},
      {std::string(63, 'f') + ".png", false},
      {std::string(65, 'f') + ".png", false},
      {digest + "x.png", false},
      {"../../x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_blob_name(c.name), c.valid);
  }
}

// With filePath at the top, content and originalFile go; without it only originalFile goes; a file
// object loses content and base64 but keeps filePath and numLines. Strings, arrays, null, a string
// file and an absent result come back unchanged.
TEST(SlimToolUseResult, DropsFileBodies) {
  const struct {
    const char* name;
    std::optional<json> result;
    std::optional<json> slim;
  } cases[] = {
      {"file path drops content",
       json::parse(R"({"filePath":"/a","content":"x","originalFile":"y","structuredPatch":[]})"),
       json::parse(R"({"filePath":"/a","structuredPatch":[]})")},
      {"content kept without file path", json::parse(R"({"content":"x","originalFile":"y"})"),
       json::parse(R"({"content":"x"})")},
      {"inner file object",
       json::parse(
           R"({"type":"text","content":"top","file":{"filePath":"/a","content":"x","base64":"b","numLines":3}})"),
       json::parse(R"({"type":"text","content":"top","file":{"filePath":"/a","numLines":3}})")},
      {"file as a string", json::parse(R"({"file":"x"})"), json::parse(R"({"file":"x"})")},
      {"string", json("s"), json("s")},
      {"array", json::array({1}), json::array({1})},
      {"null", json(nullptr), json(nullptr)},
      {"none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slim_tool_use_result(c.result), c.slim);
  }
}

}  // namespace
}  // namespace session_log
