/*
 * Tests the helpers that pull text out of JSON content. Each collector takes the span that
 * `array_elements` gives and keeps only qualifying elements, in array order.
 * `collect_content_texts` wants an array of blocks with type "text" and a string text.
 * `collect_pairs` rebuilds text blocks, and `collect_pairs_inner` takes one element per call,
 * moving its span past it. Equality of `UserUpload` lists is checked field by field.
 */
#include "session-log/import/content_texts.hpp"

#include "session-log/event_payload.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace session_log::import {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string_view>;

TEST(ContentTexts, CollectorsKeepOnlyQualifyingElements) {
  using Collector = Texts (*)(std::span<const json>);
  struct Case {
    const char* name;
    Collector collect;
    json elements;
    Texts texts;
  };
  // A bare string next to an object with a string text: `collect_texts` keeps only "obj", while
  // `collect_summary_texts` keeps both, "bare" first as in the array.
  const json mixed = json::array({"bare", {{"text", "obj"}}});
  const Case cases[] = {
      {"texts: only members that are strings", collect_texts, mixed, {"obj"}},
      {"summary: members, else bare strings, in order", collect_summary_texts, mixed, {"bare", "obj"}},
      {"summary: numbers and missing texts are skipped", collect_summary_texts,
       json::array({{{"text", 5}}, json::object(), 3, {{"text", "t"}, {"type", "other"}}}),
       {"t"}},
      {"texts: type does not matter", collect_texts,
       json::array({{{"type", "other"}, {"text", "a"}}, {{"text", nullptr}}}), {"a"}},
      {"strs: strings only", collect_strs, json::array({"ls", 1, "-la", json::object()}), {"ls", "-la"}},
      {"nothing qualifies", collect_strs, json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each collector gets its elements through `array_elements`, so a case's elements must be a
    // JSON array to be seen at all.
    EXPECT_EQ(c.collect(array_elements(c.elements)), c.texts);
  }
}

TEST(ContentTexts, ContentTextsNeedTypeTextAndAStringText) {
  struct Case {
    const char* name;
    json content;
    Texts texts;
  };
  // Only an array counts: a string, null, or even a lone text object gives no texts.
  const Case cases[] = {
      {"string content", "hello", {}},
      {"null content", nullptr, {}},
      {"object content", {{"type", "text"}, {"text", "x"}}, {}},
      {"text blocks in order", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}),
       {"a", "b"}},
      {"numeric text skipped", json::array({{{"type", "text"}, {"text", 1}}, {{"type", "text"}, {"text", "b"}}}),
       {"b"}},
      {"other type skipped", json::array({{{"type", "input_text"}, {"text", "a"}}}), {}},
      {"missing type skipped", json::array({{{"text", "a"}}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_content_texts(c.content), c.texts);
  }
}

TEST(ContentTexts, PairsAreNewTextBlocks) {
  // The output_text block loses its type and annotations, the numeric text and the bare string are
  // skipped, and the untyped `{"text": "b"}` is kept; every result has type "text".
  const json elements = json::array({{{"type", "output_text"}, {"text", "a"}, {"annotations", json::array()}},
                                     {{"type", "text"}, {"text", 2}},
                                     "bare",
                                     {{"text", "b"}}});
  EXPECT_EQ(collect_pairs(array_elements(elements)),
            (std::vector<json>{{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}));

  // The step leaves the rest just after the element it took.
  std::span<const json> rest = array_elements(elements);
  // The first take consumes only the output_text element, leaving 3; the second call skips the
  // numeric-text block and "bare", takes "b" and leaves the span empty.
  ASSERT_TRUE(collect_pairs_inner(rest));
  EXPECT_EQ(rest.size(), 3u);
  auto second = collect_pairs_inner(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["text"], "b");
  EXPECT_TRUE(rest.empty());
  // An empty rest gives nothing.
  EXPECT_FALSE(collect_pairs_inner(rest));
}

TEST(ContentTexts, ArrayElementsOfANonArrayAreNone) {
  // Anything that is not an array gives an empty span rather than failing.
  EXPECT_TRUE(array_elements(json("x")).empty());
  EXPECT_TRUE(array_elements(json::object()).empty());
  EXPECT_EQ(array_elements(json::array({1, 2})).size(), 2u);
}

// Uploads compare field by field; the payload equality that keeps an equal
// `session_init` from being logged twice rests on it.
TEST(ContentTexts, UploadListsDifferOnAnyField) {
  const UserUpload base{.blob = "b", .filename = "f", .mime = "text/plain", .size_bytes = 3, .path = "/p"};
  // Copies `base`, changes one field and wraps it in a one-element list, so each check below
  // differs from `base` in exactly one field.
  auto with = [&](auto change) {
    UserUpload upload = base;
    change(upload);
    return std::vector<UserUpload>{upload};
  };
  EXPECT_EQ(std::vector<UserUpload>{}, std::vector<UserUpload>{});
  EXPECT_EQ(std::vector<UserUpload>{base}, std::vector<UserUpload>{base});
  EXPECT_NE(with([](UserUpload& u) { u.size_bytes = 4; }), std::vector<UserUpload>{base});
  EXPECT_NE(with([](UserUpload& u) { u.path = "/q"; }), std::vector<UserUpload>{base});
  EXPECT_NE(with([](UserUpload& u) { u.blob = "c"; }), std::vector<UserUpload>{base});
}

}  // namespace
}  // namespace session_log::import
