#include "support/json/number_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using support::json::append_double;
using support::json::format_double;

struct LayoutCase {
  double value;
  const char* text;
};

// The cases mark where the layout switches: plain decimal with a trailing .0 from 0.00001 up to
// 9999999999999998.0, exponent form outside that range with an explicit + or -, and NaN or either
// infinity written as the JSON null.
TEST(FormatDouble, LaysOutShortestDigits) {
  const LayoutCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1500.0, "1500.0"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {-3.5, "-3.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.000012, "0.000012"},
      {0.00001, "0.00001"},                            // lowest plain magnitude
      {9.999999999999999e-6, "9.999999999999999e-6"},  // just below it
      {9999999999999998.0, "9999999999999998.0"},      // highest plain magnitude
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.5e-7, "1.5e-7"},
      {-2.5e+300, "-2.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
  }
}

TEST(FormatDouble, AppendsToWhatIsThere) {
  std::string out = "x=";
  append_double(out, 1.0);
  EXPECT_EQ(out, "x=1.0");
}

// Any finite double written and read back is the same double.
TEST(FormatDouble, RandomValuesReadBackExactly) {
  std::mt19937_64 random(20261006);
  for (int i = 0; i < 200000; ++i) {
    // Reinterpreting random 64-bit words as doubles reaches subnormals and every exponent; NaN and
    // infinity patterns are skipped because they format as null, which is not a number.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = format_double(value);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    // The parse must use up the whole text and the bits must match exactly, so even -0.0 and 0.0
    // are told apart.
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

}  // namespace
