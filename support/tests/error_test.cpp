/*
 * Tests the support error type: a Result holds either a value or an Error, TRY unwraps a Result or
 * returns its error from the enclosing function, and context() stacks outer messages over an inner
 * one. The helpers parse_digit, add_digits and check_digits chain these, so a failure can be
 * traced through two levels of propagation. Further cases check the message chain, the kind each
 * factory assigns, and marks that survive context layers.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using support::Error;
using support::ErrorKind;
using support::Result;

Result<int> parse_digit(char c) {
  // Anything outside '0'..'9' fails with a request-kind error, so 'x' yields "not a digit".
  if (c < '0' || c > '9') return support::failure(Error::request("not a digit"));
  // Character arithmetic: '7' - '0' is 7, which converts implicitly to a successful Result<int>.
  return c - '0';
}

Result<int> add_digits(char a, char b) {
  // The two-argument TRY binds the value on success and otherwise returns the error unchanged, so
  // a bad first digit carries no added context.
  TRY(auto x, parse_digit(a));
  // context is called on an rvalue Result, so only a failure of the second digit gains the outer
  // message, giving "failed to read second digit: not a digit".
  TRY(auto y, std::move(parse_digit(b)).context("failed to read second digit"));
  return x + y;
}

Result<void> check_digits(char a, char b) {
  // The one-argument TRY discards any success value and returns early only on failure.
  TRY(add_digits(a, b));
  return support::success();
}

TEST(Error, DisplayIsOutermostAndFullJoinsTheChain) {
  Error error("disk full");
  // Each context call wraps the current message and returns the error so calls chain; the last one
  // added becomes message() and comes first in full().
  error.context("cannot write blob").context("failed to store upload");
  EXPECT_EQ(error.message(), "failed to store upload");
  EXPECT_EQ(error.full(), "failed to store upload: cannot write blob: disk full");
  EXPECT_EQ(error.chain().back(), "disk full");
  EXPECT_EQ(error.kind(), ErrorKind::other);
}

TEST(Error, TryPropagatesAndContextKeepsTheKind) {
  auto ok = add_digits('2', '3');
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), 5);

  auto bad = add_digits('2', 'x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "failed to read second digit: not a digit");
  EXPECT_EQ(bad.error().kind(), ErrorKind::request);

  auto first_bad = check_digits('x', '1');
  ASSERT_FALSE(first_bad);
  // The first digit failed before any context was attached, and check_digits adds none, so full()
  // holds only the innermost text.
  EXPECT_EQ(first_bad.error().full(), "not a digit");
}

TEST(Error, ContextOnSuccessPassesTheValueThrough) {
  auto ok = parse_digit('7');
  // On success, context leaves the value untouched and its text is never used.
  auto same = std::move(ok).context("unused");
  ASSERT_TRUE(same);
  EXPECT_EQ(same.value(), 7);
}

TEST(Error, KindsForHttpMapping) {
  EXPECT_EQ(Error::request("a").kind(), ErrorKind::request);
  EXPECT_EQ(Error::request_conflict("a").kind(), ErrorKind::request_conflict);
  EXPECT_EQ(Error::conflict("a").kind(), ErrorKind::conflict);
}

// A mark stays beneath the context layers and is found only by its own
// family, whatever the code or the kind.
TEST(Error, AMarkIsFoundUnderContextByItsFamilyAlone) {
  // Both families share the name "one", so find must tell them apart by the object itself; static
  // storage keeps them alive for the marks that refer to them.
  static constexpr support::ErrorFamily kOne{"one"};
  static constexpr support::ErrorFamily kOther{"one"};  // same name, another family
  struct Case {
    const char* name;
    Error error;
    int depth;
    std::optional<std::uint8_t> in_one;
    std::optional<std::uint8_t> in_other;
  };
  const std::vector<Case> cases = {
      {"bare", Error::marked("a", {&kOne, 3}), 0, 3, std::nullopt},
      {"two deep", Error::marked("a", {&kOne, 0}), 2, 0, std::nullopt},
      {"the other family", Error::marked("a", {&kOther, 1}, ErrorKind::conflict), 1, std::nullopt, 1},
      {"unmarked", Error::conflict("a"), 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = c.error;
    // Stacks depth context layers above the mark; depth 2 adds "layer 0" and then "layer 1".
    for (int i = 0; i < c.depth; ++i) error.context("layer " + std::to_string(i));
    EXPECT_EQ(error.find(kOne), c.in_one);
    EXPECT_EQ(error.find(kOther), c.in_other);
    // Context layers never change the kind, which stays what the original error was made with.
    EXPECT_EQ(error.kind(), c.error.kind());
  }
  // Marks with different codes make unequal errors, and a marked error differs from an unmarked
  // one with the same text.
  EXPECT_NE(Error::marked("a", {&kOne, 1}), Error::marked("a", {&kOne, 2}));
  EXPECT_NE(Error::marked("a", {&kOne, 1}), Error("a"));
}

}  // namespace
