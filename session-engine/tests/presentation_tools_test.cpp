/*
 * Tests the two presentation tools built by tool_definitions. Each call looks up a tool by name
 * and runs its handler on JSON arguments; the answer is a single text item holding either a JSON
 * object or an error message. Files are read from a working directory, checked against size, type
 * and encoding rules, and copied into a blob directory under their digest. The fixture builds both
 * directories under a fresh temporary directory, and every failure must leave the blob directory
 * absent. MIME lookup, markdown detection, bounded reading and result encoding are also checked on
 * their own.
 */
#include "session-engine/presentation_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "session-engine/presented_file.hpp"
#include "session-engine/tests/temp_dir.hpp"
#include "support/hash.hpp"

namespace session_engine::tools {
namespace {

using nlohmann::json;
using session_engine::testing::entries;
using session_engine::testing::TempDir;

// The hex SHA-256 of the bytes, which is the stem of the blob name the tools are expected to
// store.
std::string digest(std::string_view bytes) { return support::to_hex(support::sha256(bytes)); }

// Replaces each "{cwd}" in `text` with `cwd`.
std::string with_cwd(std::string text, const std::string& cwd) {
  // Each placeholder is 5 characters long; the search resumes after the inserted text, so a cwd
  // that itself contains {cwd} is not replaced again.
  for (auto at = text.find("{cwd}"); at != std::string::npos; at = text.find("{cwd}", at)) {
    text.replace(at, 5, cwd);
    at += cwd.size();
  }
  return text;
}

class PresentationTools : public ::testing::Test {
 protected:
  // A directory named folder.png trips the not-a-file check; the files give a small image, valid
  // and invalid UTF-8 text, a white-space-only markdown file, and one file one byte over each
  // limit.
  PresentationTools() {
    std::filesystem::create_directories(cwd_ / "folder.png");
    write("shot.png", "\x89PNG fake");
    write("notes.txt", "plain notes\n");
    write("bad.txt", "caf\xe9\n");
    write("blank.md", " \n\t\n");
    sparse("big.png", kImageByteLimit + 1);
    sparse("big.txt", kTextByteLimit + 1);
  }

  void write(const std::string& name, std::string_view bytes) {
    std::ofstream(cwd_ / name, std::ios::binary) << bytes;
  }
  // A file of `size` zero bytes that costs no disk.
  void sparse(const std::string& name, std::uint64_t size) {
    // close() makes the empty file exist, which resize_file needs before it can grow it.
    std::ofstream(cwd_ / name).close();
    std::filesystem::resize_file(cwd_ / name, size);
  }

  SdkMcpToolResult call(const std::string& tool, const json& arguments,
                        const ToolCallContext& context = {}) {
    // The tool set is rebuilt for every call from the same cwd_ and blobs_.
    auto set = tool_definitions(cwd_, blobs_);
    for (const auto& entry : set.tools) {
      if (entry.name == tool) return entry.handler(arguments, context);
    }
    // An unknown tool name fails the test and yields a default result.
    ADD_FAILURE() << "no tool " << tool;
    return {};
  }

  // The single text item of `result`, checked to be one.
  static std::string text_of(const SdkMcpToolResult& result) {
    EXPECT_EQ(result.content.size(), 1u);
    // Returns early so that a result without exactly one item is never indexed.
    if (result.content.size() != 1) return {};
    EXPECT_EQ(result.content[0].at("type"), "text");
    return result.content[0].at("text").get<std::string>();
  }

  TempDir temp_;
  // Both paths are derived from temp_, which is declared first; cwd_ is created by the
  // constructor, while blobs_ appears only when a tool stores something.
  std::filesystem::path cwd_ = temp_.path() / "work";
  std::filesystem::path blobs_ = temp_.path() / "store" / "blobs";
};

TEST_F(PresentationTools, ToolSetIsListedWithItsExactDescriptionsAndSchemas) {
  auto set = tool_definitions(cwd_, blobs_);
  EXPECT_EQ(set.name, "fernhollow");
  ASSERT_EQ(set.tools.size(), 2u);

  EXPECT_EQ(set.tools[0].name, "present_image");
  EXPECT_EQ(set.tools[0].description,
            "Show an image file to the user in the fernhollow UI. The file is copied into durable "
            "storage and rendered inline in the conversation; its bytes do not enter your context. "
            "Use this whenever you produce or find an image the user should see (a chart, a "
            "screenshot, a diagram).");
  // Compared as dumped text, so every description word and the key order, which nlohmann::json
  // keeps sorted, are pinned.
  EXPECT_EQ(set.tools[0].input_schema.dump(),
            R"({"properties":{"caption":{"description":"Optional short caption shown with the )"
            R"(image","type":"string"},"path":{"description":"Image file to present; relative )"
            R"(paths resolve against the session working directory","type":"string"}},)"
            R"("required":["path"],"type":"object"})");

  EXPECT_EQ(set.tools[1].name, "present_text");
  EXPECT_EQ(set.tools[1].description,
            "Show a text document to the user as its own card in the fernhollow UI, rendered as "
            "markdown. Pass `content` for something you are writing now \xe2\x80\x94 a report, a "
            "summary, a plan, a table of results. Pass `path` instead to show a text file that "
            "already exists, whose bytes then never enter your context. This is for documents "
            "worth reading on their own; ordinary prose belongs in your reply, not here.");
  EXPECT_EQ(set.tools[1].input_schema.dump(),
            R"({"properties":{"caption":{"description":"Optional short caption shown under the )"
            R"(card","type":"string"},"content":{"description":"Text to present, written )"
            R"(inline. Mutually exclusive with `path`.","type":"string"},"format":{"description":)"
            R"("How to render. Defaults to markdown for inline content, and is taken from the )"
            R"(file extension for `path`.","enum":["markdown","text"],"type":"string"},"path":)"
            R"({"description":"Existing text file to present; relative paths resolve against )"
            R"(the session working directory. Its bytes do not enter your context. Mutually )"
            R"(exclusive with `content`.","type":"string"},"title":{"description":"Short )"
            R"(heading shown on the card","type":"string"}},"type":"object"})");
}

TEST_F(PresentationTools, ImageAnswerIsExactAndTheBytesAreStored) {
  // An upper-case extension is accepted, and the blob gets the lower-cased png extension; the
  // unknown title argument is left out of the answer.
  write("chart.PNG", "chart bytes");
  auto result = call("present_image", {{"path", "chart.PNG"}, {"caption", "Q3"}, {"title", "x"}});
  EXPECT_FALSE(result.is_error);
  std::string blob = digest("chart bytes") + ".png";
  // size_bytes is 11, the length of chart bytes, and path is the file's absolute path resolved
  // against cwd_.
  EXPECT_EQ(text_of(result), R"({"blob":")" + blob +
                                 R"(","caption":"Q3","fernhollow":"media","mime":"image/png",)" +
                                 R"("path":")" + (cwd_ / "chart.PNG").string() +
                                 R"(","presented":true,"size_bytes":11})");
  EXPECT_EQ(entries(blobs_), std::set<std::string>{blob});
  EXPECT_EQ(result.to_json().at("isError"), false);
}

TEST_F(PresentationTools, InlineTextAnswerIsExact) {
  // A caption that is not a string becomes null, inline text has a null path, and the blob gets md
  // because inline content defaults to markdown.
  auto result = call("present_text", {{"content", "# Plan\n"}, {"title", "Plan"}, {"caption", 7}});
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(text_of(result), R"({"blob":")" + digest("# Plan\n") +
                                 R"(.md","caption":null,"fernhollow":"media",)"
                                 R"("mime":"text/markdown; charset=utf-8","path":null,)"
                                 R"("presented":true,"size_bytes":7,"title":"Plan"})");
}

TEST_F(PresentationTools, FailuresAnswerWithTheirTextAndStoreNothing) {
  struct Case {
    const char* name;
    const char* tool;
    json arguments;
    std::string text;
  };
  // The list that each unsupported-extension message ends with.
  const std::string image_types = "supported: png, jpg, jpeg, gif, webp, svg, avif, bmp";
  // Each text is the exact message expected. A missing or non-string path and arguments that are
  // not an object all give the same missing-argument message; the limits are 20971520 bytes for
  // images and 1048576 for text.
  const Case cases[] = {
      {"image without path",
       "present_image",
       {{"caption", "c"}},
       "missing required argument: path"},
      {"image path not a string",
       "present_image",
       {{"path", 5}},
       "missing required argument: path"},
      {"arguments not an object", "present_image", json::array({"shot.png"}),
       "missing required argument: path"},
      {"unsupported extension, file absent",
       "present_image",
       {{"path", "scan.tiff"}},
       "unsupported image extension \"tiff\"; " + image_types},
      {"no extension",
       "present_image",
       {{"path", "shot"}},
       "unsupported image extension \"\"; " + image_types},
      {"hidden file has no extension",
       "present_image",
       {{"path", ".png"}},
       "unsupported image extension \"\"; " + image_types},
      {"extension escaped",
       "present_image",
       {{"path", "x.p\"n\tg"}},
       "unsupported image extension \"p\\\"n\\tg\"; " + image_types},
      {"image missing",
       "present_image",
       {{"path", "gone.png"}},
       "cannot read {cwd}/gone.png: No such file or directory"},
      {"image is a directory",
       "present_image",
       {{"path", "folder.png"}},
       "{cwd}/folder.png is not a file"},
      {"image over the limit",
       "present_image",
       {{"path", "big.png"}},
       "{cwd}/big.png is 20971521 bytes, above the 20971520 byte limit"},
      {"content and path",
       "present_text",
       {{"content", "x"}, {"path", "notes.txt"}},
       "pass content or path, not both"},
      {"neither content nor path",
       "present_text",
       {{"title", "t"}, {"content", 1}},
       "missing required argument: content or path"},
      {"text file missing",
       "present_text",
       {{"path", "gone.md"}},
       "cannot read {cwd}/gone.md: No such file or directory"},
      {"text file named past a NUL byte",
       "present_text",
       {{"path", std::string("notes.txt\0.md", 13)}},
       "cannot read {cwd}/" + std::string("notes.txt\0.md", 13) + ": No such file or directory"},
      {"text path is a directory",
       "present_text",
       {{"path", "folder.png"}},
       "{cwd}/folder.png is not a file"},
      {"text file over the limit",
       "present_text",
       {{"path", "big.txt"}},
       "{cwd}/big.txt is 1048577 bytes, above the 1048576 byte limit for presented text"},
      {"text file not UTF-8",
       "present_text",
       {{"path", "bad.txt"}},
       "{cwd}/bad.txt is not valid UTF-8 text"},
      {"format is case-sensitive",
       "present_text",
       {{"content", "x"}, {"format", "Markdown"}},
       "unknown format \"Markdown\"; expected \"markdown\" or \"text\""},
      {"format checked for files too",
       "present_text",
       {{"path", "notes.txt"}, {"format", "html"}},
       "unknown format \"html\"; expected \"markdown\" or \"text\""},
      {"empty content",
       "present_text",
       {{"content", ""}},
       "refusing to present empty text \xe2\x80\x94 there would be nothing on the card"},
      {"white-space content",
       "present_text",
       {{"content", " \n\t\xe3\x80\x80"}},
       "refusing to present empty text \xe2\x80\x94 there would be nothing on the card"},
      {"white-space file",
       "present_text",
       {{"path", "blank.md"}},
       "refusing to present empty text \xe2\x80\x94 there would be nothing on the card"},
      {"inline text over the limit",
       "present_text",
       {{"content", std::string(kTextByteLimit + 1, 'a')}},
       "presented text is 1048577 bytes, above the 1048576 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(c.tool, c.arguments);
    EXPECT_TRUE(result.is_error);
    // with_cwd turns each {cwd} into the real working directory before comparing.
    EXPECT_EQ(text_of(result), with_cwd(c.text, cwd_.string()));
  }
  // No case, not even one that read a whole file, created the blob directory.
  EXPECT_FALSE(std::filesystem::exists(blobs_));
}

TEST_F(PresentationTools, TextFormatComesFromArgumentThenExtension) {
  write("guide.MDX", "# Guide");
  write("design.markdown", "# Design");
  write("plain", "no extension");
  struct Case {
    const char* name;
    json arguments;
    const char* mime;
    const char* extension;
    const char* path;  // under the working directory, or null for inline text
  };
  const char* markdown = "text/markdown; charset=utf-8";
  const char* text = "text/plain; charset=utf-8";
  // A format argument that is a valid string wins; otherwise the extension decides, with md,
  // markdown and mdx in any case meaning markdown, and anything else, or no extension, meaning
  // text. A format or path of the wrong JSON type is ignored.
  const Case cases[] = {
      {"inline defaults to markdown", {{"content", "hi"}}, markdown, "md", nullptr},
      {"inline as text", {{"content", "hi"}, {"format", "text"}}, text, "txt", nullptr},
      {"format not a string is ignored",
       {{"content", "hi"}, {"format", 5}},
       markdown,
       "md",
       nullptr},
      {"path not a string is ignored", {{"content", "hi"}, {"path", 5}}, markdown, "md", nullptr},
      {".MDX file", {{"path", "guide.MDX"}}, markdown, "md", "guide.MDX"},
      {".markdown file", {{"path", "design.markdown"}}, markdown, "md", "design.markdown"},
      {".txt file", {{"path", "notes.txt"}}, text, "txt", "notes.txt"},
      {"file without extension", {{"path", "plain"}}, text, "txt", "plain"},
      {"format overrides extension",
       {{"path", "notes.txt"}, {"format", "markdown"}},
       markdown,
       "md",
       "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call("present_text", c.arguments);
    ASSERT_FALSE(result.is_error) << text_of(result);
    auto answer = json::parse(text_of(result));
    EXPECT_EQ(answer.at("mime"), c.mime);
    EXPECT_TRUE(answer.at("blob").get<std::string>().ends_with(std::string(".") + c.extension));
    // Files report their absolute path, inline content a null path.
    EXPECT_EQ(answer.at("path"), c.path ? json((cwd_ / c.path).string()) : json(nullptr));
    EXPECT_EQ(answer.at("title"), nullptr);
  }
}

TEST_F(PresentationTools, FilesOfExactlyTheLimitArePresented) {
  // Exactly on each limit is accepted, against the failures one byte over in the table above.
  sparse("exact.gif", kImageByteLimit);
  write("exact.txt", std::string(kTextByteLimit, 'x'));

  auto image = call("present_image", {{"path", "exact.gif"}});
  ASSERT_FALSE(image.is_error) << text_of(image);
  EXPECT_EQ(json::parse(text_of(image)).at("size_bytes"), kImageByteLimit);

  auto text = call("present_text", {{"path", "exact.txt"}});
  ASSERT_FALSE(text.is_error) << text_of(text);
  EXPECT_EQ(json::parse(text_of(text)).at("size_bytes"), kTextByteLimit);
}

TEST_F(PresentationTools, AbsolutePathOutsideTheWorkingDirectoryIsAccepted) {
  // The absolute path is used as given; nothing confines it to cwd_.
  auto outside = temp_.path() / "elsewhere.jpeg";
  std::ofstream(outside) << "jpeg bytes";
  auto result = call("present_image", {{"path", outside.string()}});
  ASSERT_FALSE(result.is_error) << text_of(result);
  auto answer = json::parse(text_of(result));
  EXPECT_EQ(answer.at("path"), outside.string());
  EXPECT_EQ(answer.at("mime"), "image/jpeg");
  EXPECT_EQ(answer.at("blob"), digest("jpeg bytes") + ".jpeg");
}

TEST_F(PresentationTools, SameImageTwiceIsOneBlob) {
  auto first = call("present_image", {{"path", "shot.png"}});
  // A relative and an absolute name for the same file give the same digest, so only one blob is
  // stored.
  auto second = call("present_image", {{"path", cwd_.string() + "/shot.png"}});
  ASSERT_FALSE(first.is_error);
  ASSERT_FALSE(second.is_error);
  EXPECT_EQ(json::parse(text_of(first)).at("blob"), json::parse(text_of(second)).at("blob"));
  EXPECT_EQ(entries(blobs_).size(), 1u);
}

TEST_F(PresentationTools, CancelledCallStoresNothing) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // The flag is already true when the call starts, so the call answers as cancelled before
  // anything is written.
  auto result = call("present_image", {{"path", "shot.png"}}, ToolCallContext{flag});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(text_of(result), "tool call cancelled");
  EXPECT_FALSE(std::filesystem::exists(blobs_));
}

TEST(ImageMime, LooksUpTheExtensionWhateverItsCase) {
  struct Case {
    const char* name;
    const char* path;
    const char* mime;
  };
  // Matching ignores case and takes the text after the last dot; a trailing slash is dropped
  // before the lookup.
  const Case cases[] = {
      {"png", "a.png", "image/png"},
      {"JPG", "A.JPG", "image/jpeg"},
      {"jpeg", "a.jpeg", "image/jpeg"},
      {"gif", "a.gif", "image/gif"},
      {"webp", "a.webp", "image/webp"},
      {"svg", "icons/a.Svg", "image/svg+xml"},
      {"avif", "a.avif", "image/avif"},
      {"bmp", "a.bmp", "image/bmp"},
      {"last dot counts", "a.tar.png", "image/png"},
      {"trailing slash", "dir.png/", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mime = image_mime(c.path);
    ASSERT_TRUE(mime) << mime.error().full();
    EXPECT_EQ(mime.value(), c.mime);
  }
  // A component after the slash, or a last extension that is not an image, is refused.
  EXPECT_FALSE(image_mime("dir.png/x"));
  EXPECT_FALSE(image_mime("a.png.bak"));
}

TEST(IsMarkdownPath, KnowsTheThreeExtensions) {
  // Only the last extension counts, and a name that is only .md, or that has no dot, has no
  // extension at all.
  EXPECT_TRUE(is_markdown_path("a.md"));
  EXPECT_TRUE(is_markdown_path("/x/a.MarkDown"));
  EXPECT_TRUE(is_markdown_path("a.MDX"));
  EXPECT_FALSE(is_markdown_path("a.txt"));
  EXPECT_FALSE(is_markdown_path("md"));
  EXPECT_FALSE(is_markdown_path(".md"));
  EXPECT_FALSE(is_markdown_path("a.md.txt"));
}

TEST(ReadPresentedFile, StopsOneBytePastTheLimitWhateverTheMetadataSaid) {
  // Files under /proc report a length of 0 and still hold bytes: the metadata
  // check passes, and only the bounded read can refuse them.
  auto read = read_presented_file("/proc/self/maps", 16, "");
  ASSERT_FALSE(read);
  // With a limit of 16 the read stops at 17 bytes and reports that count, not the file's real
  // length.
  EXPECT_EQ(read.error().full(), "/proc/self/maps is 17 bytes, above the 16 byte limit");
}

TEST(ToolResult, ErrorCarriesTheFullChainAndTheFlag) {
  auto error = support::Error("Permission denied").context("cannot read /x.png");
  // context adds an outer message, and tool_error joins the chain outermost first with a colon and
  // a space.
  EXPECT_EQ(tool_error(error).to_json().dump(),
            R"({"content":[{"text":"cannot read /x.png: Permission denied","type":"text"}],)"
            R"("isError":true})");
  // A plain result carries the same single text item, with isError false.
  EXPECT_EQ(tool_result("ok").to_json().dump(),
            R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
}

}  // namespace
}  // namespace session_engine::tools
