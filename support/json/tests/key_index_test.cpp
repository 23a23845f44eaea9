// The compile-time key table: every key found at its place, whatever the
// collisions, and nothing else found.

#include "support/json/key_index.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace {

using support::json::detail::KeyIndex;
using support::json::detail::same_key;

// Keys alike in length and in their first and last bytes hash alike, so
// they share a chain; a key given twice is found at its first place, as a
// search from the front finds it; the empty key is a key like any other.
constexpr std::array<std::string_view, 9> kKeys = {
    "type", "tape", "tone", "subtype", "", "session_id_long_key", "session_id_lung_key", "tape", "x"};
constexpr KeyIndex<kKeys.size()> kIndex{kKeys};

TEST(KeyIndex, FindsEachKeyAtItsFirstPlace) {
  const struct {
    std::string_view key;
    std::size_t place;
  } cases[] = {
      {"type", 0}, {"tape", 1}, {"tone", 2}, {"subtype", 3}, {"", 4},
      {"session_id_long_key", 5}, {"session_id_lung_key", 6}, {"x", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(kIndex.find(std::string(c.key)), c.place);  // a copy: bytes, not addresses
  }
}

TEST(KeyIndex, FindsNothingElse) {
  for (std::string_view key : {"tyqe", "types", "Type", "t", "y", "session_id_lang_key", "xx", " "}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(kIndex.find(key), kKeys.size());
  }
  constexpr std::array<std::string_view, 0> none{};
  EXPECT_EQ(KeyIndex<0>{none}.find("type"), 0u);
}

TEST(KeyIndex, SameKeyComparesEveryByte) {
  const std::string long_key = "a_key_longer_than_two_words_x";
  for (std::size_t at = 0; at < long_key.size(); ++at) {
    std::string other = long_key;
    other[at] = '#';
    EXPECT_FALSE(same_key(long_key, other)) << at;
  }
  EXPECT_TRUE(same_key(long_key, std::string(long_key)));
  EXPECT_TRUE(same_key("", ""));
  EXPECT_FALSE(same_key("ab", "abc"));
}

}  // namespace
