// The writer's strings and schema layout, on values the document does not
// hold today but a future entry could.

#include <gtest/gtest.h>

#include <string>

#include "darezazivuv/openapi/document.hpp"
#include "darezazivuv/openapi/write.hpp"
#include "darezazivuv/openapi/tests/document_fixture.hpp"

namespace openapi_test {
namespace {

// Each value is written after a "[", then the array is closed and read back. The escaped form must
// match exactly and must also decode to the original value.
TEST(ScriptSafeString, NeitherClosesNorCommentsAScriptAndReadsBackTheSame) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // Only "</" and "<!--" change. "<!x" opens no comment and stays as it is, back-to-back matches
  // are each escaped, and non-ASCII bytes pass through unescaped.
  const Case cases[] = {
      {"a closing tag", "see </script> here", R"("see <\/script> here")"},
      {"a comment opener", "a <!-- b", R"("a <\u0021-- b")"},
      {"both, back to back", "<!--</", R"("<\u0021--<\/")"},
      {"a lone angle bracket and a solidus stay", "a < b / c", R"("a < b / c")"},
      {"a bang that opens no comment", "<!x", R"("<!x")"},
      {"quotes, backslashes and line breaks", "a\"b\\c\nd\te", R"("a\"b\\c\nd\te")"},
      {"another control character", std::string("a\x01z"), R"("a\u0001z")"},
      {"non-ASCII as itself", "em \xE2\x80\x94 dash", "\"em \xE2\x80\x94 dash\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Because of the leading "[", the writer starts at a nonzero offset. substr(1) then isolates
    // exactly what it appended and shows that the text before it was left alone.
    std::string out = "[";
    openapi::append_script_safe_string(out, c.value);
    EXPECT_EQ(out.substr(1), c.written);
    out += "]";
    const support::json::Node read = read_tree(out);
    ASSERT_EQ(read.elements().size(), 1u);
    EXPECT_EQ(read.elements()[0].as_string(), c.value);
  }
}

// Members are set in a scrambled order but must come out in the writer's fixed order. The expected
// text lists properties by name (alpha, mid, zeta), while required keeps the order the required
// fields were added (zeta, mid). A field given twice keeps one entry, holding the later schema.
TEST(SchemaLayout, MembersInTheWritersOrderWhateverTheyWereSetIn) {
  struct Case {
    const char* name;
    openapi::Schema schema;
    const char* written;
  };
  const Case cases[] = {
      {"an object with every member this document uses",
       openapi::object()
           .with_minimum(3)
           .with_property_names(openapi::of_type("string"))
           .with_additional_properties(openapi::of_type("integer"))
           .with_field("zeta", openapi::of_type("string"), true)
           .with_field("alpha", openapi::nullable("boolean"), false)
           .with_field("mid", openapi::of_type("string"), true)
           .with_enum({"a"})
           .with_description("d")
           .with_format("f"),
       R"({"type":"object","format":"f","description":"d","enum":["a"],"required":["zeta","mid"],"properties":{"alpha":{"type":["boolean","null"]},"mid":{"type":"string"},"zeta":{"type":"string"}},"additionalProperties":{"type":"integer"},"propertyNames":{"type":"string"},"minimum":3})"},
      {"an array: items before the description",
       openapi::array_of(openapi::of_type("string")).with_description("d"),
       R"({"type":"array","items":{"type":"string"},"description":"d"})"},
      {"a reference stands alone", openapi::reference("Thing"),
       R"({"$ref":"#/components/schemas/Thing"})"},
      {"a negative minimum is an integer", openapi::of_type("integer").with_minimum(-1),
       R"({"type":"integer","minimum":-1})"},
      {"a field given twice keeps one place",
       openapi::object().with_field("a", openapi::of_type("string")).with_field(
           "a", openapi::of_type("integer")),
       R"({"type":"object","properties":{"a":{"type":"integer"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openapi::Document document;
    // X is the only component, so its schema is the last thing in the document text.
    document.components["X"] = c.schema;
    const std::string text = openapi::write_document(document);
    const std::string prefix = R"("components":{"schemas":{"X":)";
    const std::size_t start = text.find(prefix);
    ASSERT_NE(start, std::string::npos);
    // Everything after the prefix is the schema, then the braces that close schemas, components
    // and the document.
    EXPECT_EQ(text.substr(start + prefix.size()), std::string(c.written) + "}}}");
  }
}

}  // namespace
}  // namespace openapi_test
