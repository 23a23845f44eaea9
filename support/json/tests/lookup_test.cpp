/*
 * Checks that member gives a pointer to an object's member, even one whose value is null, and
 * gives nullptr for a missing key and for any value that is not an object.
 */
#include "support/json/lookup.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace support::json {
namespace {

TEST(Member, FindsOnlyMembersOfObjects) {
  const auto object = nlohmann::json::parse(R"({"a":1,"n":null})");
  ASSERT_NE(member(object, "a"), nullptr);
  EXPECT_EQ(*member(object, "a"), 1);
  ASSERT_NE(member(object, "n"), nullptr) << "a null member is still a member";
  EXPECT_TRUE(member(object, "n")->is_null());
  EXPECT_EQ(member(object, "b"), nullptr);
  // Neither an array holding the string "a" nor the string "a" itself counts as having a member
  // named a.
  EXPECT_EQ(member(nlohmann::json::parse(R"(["a"])"), "a"), nullptr);
  EXPECT_EQ(member(nlohmann::json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace support::json
