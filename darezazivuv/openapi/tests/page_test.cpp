// The page around the document, and the embedded viewer.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "darezazivuv/openapi/page.hpp"
#include "darezazivuv/openapi/viewer.hpp"
#include "support/hash.hpp"
#include "support/hex.hpp"

namespace openapi_test {
namespace {

namespace openapi = darezazivuv::openapi;

// The page is split into lines and compared with the whole template. The document sits at index
// 14, the fifteenth line, indented by four spaces, and the configuration attribute holds JSON
// whose quotes are written as &quot; entities.
TEST(Page, IsTheTemplateWithTheDocumentOnLineFifteenTheViewersFontsOffAndItsOwnViewer) {
  const std::string page = openapi::render_page(R"({"openapi":"3.1.0"})");
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline drops the final newline, so only this check sees that the page ends with a line break
  // after the closing tag.
  ASSERT_TRUE(page.ends_with("</html>\n"));
  const std::vector<std::string> expected = {
      "<!doctype html>",
      "<html>",
      "<head>",
      "    <title>Scalar</title>",
      "    <meta charset=\"utf-8\"/>",
      "    <meta",
      "            name=\"viewport\"",
      "            content=\"width=device-width, initial-scale=1\"/>",
      "</head>",
      "<body>",
      "",
      "<script",
      "        id=\"api-reference\"",
      "        type=\"application/json\" "
      "data-configuration=\"{&quot;withDefaultFonts&quot;:false}\">",
      R"(    {"openapi":"3.1.0"})",
      "</script>",
      "<script src=\"/docs/api-reference.js\"></script>",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(lines, expected);
  // Index 16 is the viewer's script line, and checking it against kViewerPath keeps the template
  // and the served path in step.
  EXPECT_EQ(expected[16], "<script src=\"" + std::string(openapi::kViewerPath) + "\"></script>");
}

// The document holds '$', '&', '<' and '>' to show that it is inserted as it stands, between its
// indent and the closing script line, with no HTML escaping.
TEST(Page, TheDocumentIsInsertedOnceAndUnescaped) {
  const std::string json = R"({"a":"$spec & <b>"})";
  const std::string page = openapi::render_page(json);
  EXPECT_NE(page.find("\n    " + json + "\n</script>\n"), std::string::npos);
  // "$spec" sits six characters into the document, after {"a":" — so if its first occurrence is
  // there, no text before the document holds it.
  EXPECT_EQ(page.find("$spec"), page.find(json) + 6) << "only the document's own text holds it";
}

TEST(Viewer, IsThePinnedPackagesBundleWithItsHashAndNotice) {
  const openapi::ViewerScript& viewer = openapi::viewer_script();
  std::ifstream file(DZ_VIEWER_FILE, std::ios::binary);
  ASSERT_TRUE(file) << DZ_VIEWER_FILE;
  const std::string installed((std::istreambuf_iterator<char>(file)), {});
  // The size floor keeps a truncated or empty installed file from passing as the bundle.
  ASSERT_GT(installed.size(), 100000u);
  EXPECT_TRUE(viewer.bytes == installed) << "embedded " << viewer.bytes.size() << " bytes, installed "
                                         << installed.size();
  EXPECT_EQ(viewer.sha256_hex, support::to_hex(support::sha256(installed)));
  EXPECT_EQ(viewer.package, "@scalar/api-reference@1.82.1");
  EXPECT_NE(viewer.notice.find("licensed MIT"), std::string_view::npos) << viewer.notice;
  EXPECT_NE(viewer.notice.find("## License"), std::string_view::npos) << viewer.notice;
}

}  // namespace
}  // namespace openapi_test
