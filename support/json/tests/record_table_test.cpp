/*
 * Compile-time checks sort the fixture types into records and tagged unions by concept, and check
 * that combining field flags with `|` keeps both; the runtime test checks that a table's field
 * tuple keeps declaration order.
 */
#include <gtest/gtest.h>

#include "support/json/record.hpp"
#include "support/json/tests/fixtures.hpp"

namespace {

using namespace support::json;

static_assert(Record<fixture::UserUpload>);
static_assert(Record<fixture::Interrupted>);
static_assert(!Record<fixture::Payload>);
static_assert(TaggedUnion<fixture::Payload>);
static_assert(TaggedUnion<fixture::Block>);
static_assert(!TaggedUnion<fixture::UserUpload>);
static_assert(is_optional_v<std::optional<int>> && !is_optional_v<int>);
// `|` merges flag sets; both flags must survive the merge.
static_assert((defaulted | omit_when_default).defaulted);
static_assert((defaulted | omit_when_default).omit_when_default);

TEST(RecordTable, FieldsKeepDeclarationOrder) {
  // Index follows declaration: `blob` at 0 and `path` at 4, the same order as the array form
  // `["b","f","m",3,"p"]` in the stream tests.
  constexpr auto& fields = Describe<fixture::UserUpload>::fields;
  EXPECT_EQ(std::get<0>(fields).key, "blob");
  EXPECT_EQ(std::get<4>(fields).key, "path");
  EXPECT_TRUE(std::get<2>(Describe<fixture::Note>::fields).flags.defaulted);
}

}  // namespace
