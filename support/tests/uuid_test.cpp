/*
 * Tests Uuid and its generators: version 4 ids from new_uuid_v4, version 7 ids from
 * UuidV7Generator and new_uuid_v7, and the text forms that parse and parse_any accept. A generator
 * built on a ManualClock reads its milliseconds from that clock, so the tests can freeze time or
 * step it back. They then check the 48-bit stamp that timestamp_ms reads back, and parse errors
 * are compared word for word.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::ManualClock;
using support::Uuid;
using support::UuidV7Generator;

// Reads the first six bytes as one big-endian 48-bit number, the millisecond field of a version 7
// id. For example, the clock below yields 1'748'781'296'789, which is 01972b7cec95 in hex, the
// start of that id's text.
std::uint64_t timestamp_ms(const Uuid& uuid) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | uuid.bytes()[i];
  return ms;
}

TEST(Uuid, Version4HasItsVersionAndVariantBits) {
  // Getting 100 distinct values shows the random bits differ between calls. Character 14 is the
  // first digit of the third group, where the version nibble is written.
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid id = support::new_uuid_v4();
    EXPECT_EQ(id.version(), 4u);
    EXPECT_EQ(id.variant_bits(), 0b10u);
    EXPECT_EQ(id.to_string()[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, Version7CarriesTheClockMillisecondsAndItsBits) {
  // The 500,000 ns beyond the last whole millisecond are dropped. So the stamp is
  // 1'748'781'296'789, and the text begins with those 48 bits as twelve hyphenated hex digits,
  // followed by the version digit 7.
  ManualClock clock(support::Clock::SystemTime{1'748'781'296'789'500'000ns});
  UuidV7Generator generator(clock);
  const Uuid id = generator.next();
  EXPECT_EQ(id.version(), 7u);
  EXPECT_EQ(id.variant_bits(), 0b10u);
  EXPECT_EQ(timestamp_ms(id), 1'748'781'296'789u);
  EXPECT_EQ(id.to_string().substr(0, 15), "01972b7c-ec95-7");
}

TEST(Uuid, Version7IdsFromATightLoopSortInCreationOrder) {
  std::vector<Uuid> ids;
  std::vector<std::string> texts;
  // Ids made in a tight loop fall many to a millisecond, so strict order holds only if the
  // generator also orders ids within one millisecond. Comparing the texts checks that fixed-width
  // lower-case hex sorts like the bytes.
  for (int i = 0; i < 10'000; ++i) {
    ids.push_back(support::new_uuid_v7());
    texts.push_back(ids.back().to_string());
  }
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
    ASSERT_LT(texts[i - 1], texts[i]) << "at " << i;
    ASSERT_EQ(ids[i].version(), 7u);
    ASSERT_EQ(ids[i].variant_bits(), 0b10u);
  }
}

TEST(Uuid, Version7KeepsOrderWhenTheClockStandsStillOrStepsBack) {
  ManualClock clock(support::Clock::SystemTime{1'700'000'000'000ms});
  UuidV7Generator generator(clock);
  std::vector<Uuid> ids;
  // The manual clock does not move, so all 1000 ids share one millisecond and must still rise.
  for (int i = 0; i < 1000; ++i) ids.push_back(generator.next());     // one millisecond
  clock.set_system(support::Clock::SystemTime{1'699'999'990'000ms});  // ten seconds back
  for (int i = 0; i < 1000; ++i) ids.push_back(generator.next());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Together with is_sorted, finding no equal neighbours makes the sequence strictly increasing
  // across the step back.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // While the clock is behind, ids keep the latest time stamp handed out.
  EXPECT_EQ(timestamp_ms(ids.back()), 1'700'000'000'000u);

  // One millisecond past the largest stamp handed out, the generator follows the clock again.
  clock.set_system(support::Clock::SystemTime{1'700'000'000'001ms});
  const Uuid later = generator.next();
  EXPECT_LT(ids.back(), later);
  EXPECT_EQ(timestamp_ms(later), 1'700'000'000'001u);
}

TEST(Uuid, Version7GeneratorIsSafeAcrossThreads) {
  // One generator is shared by four threads. Each thread writes only its own made[t], and all
  // threads are joined before the vectors are read.
  UuidV7Generator generator;
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(generator.next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Uuid> all;
  for (const auto& ids : made) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  // Each of the 10,000 ids must be distinct across all threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Uuid, ParsesEitherCaseAndWritesLowerCase) {
  struct Case {
    const char* name;
    const char* input;
    const char* written;
  };
  // parse reads only the hyphenated 8-4-4-4-12 form, in any letter case, and to_string writes
  // lower case.
  const Case cases[] = {
      {"lower case", "0192e4a1-7b3c-7def-8a12-3456789abcde",
       "0192e4a1-7b3c-7def-8a12-3456789abcde"},
      {"upper case", "0192E4A1-7B3C-7DEF-8A12-3456789ABCDE",
       "0192e4a1-7b3c-7def-8a12-3456789abcde"},
      {"mixed case", "F47ac10b-58cc-4372-A567-0e02b2c3d479",
       "f47ac10b-58cc-4372-a567-0e02b2c3d479"},
      {"nil", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Uuid::parse(c.input);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(parsed.value().to_string(), c.written);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000").value().is_nil());

  const Uuid made = support::new_uuid_v7();
  auto round_trip = Uuid::parse(made.to_string());
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip.value(), made);
}

TEST(Uuid, RejectsBadTextWithTheReason) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  // Messages quote the input and give 1-based positions. In braces, the brace at index 0 is
  // reported at 1, and the g in the high-digit row follows 24 characters, so it is at 25. The
  // braces row also shows that a bad character is reported before a wrong group length.
  const Case cases[] = {
      {"empty", "", "invalid UUID \"\": invalid group count: expected 5, found 1"},
      {"no hyphens", "0192e4a17b3c7def8a123456789abcde",
       "invalid UUID \"0192e4a17b3c7def8a123456789abcde\": invalid group count: expected 5, "
       "found 1"},
      {"braces", "{0192e4a1-7b3c-7def-8a12-3456789abcde}",
       "invalid UUID \"{0192e4a1-7b3c-7def-8a12-3456789abcde}\": invalid character: found `{` "
       "at 1"},
      {"hyphen moved", "0192e4a17-b3c-7def-8a12-3456789abcde",
       "invalid UUID \"0192e4a17-b3c-7def-8a12-3456789abcde\": invalid group length in group 0: "
       "expected 8, found 9"},
      {"not hex, high digit", "0192e4a1-7b3c-7def-8a12-g456789abcde",
       "invalid UUID \"0192e4a1-7b3c-7def-8a12-g456789abcde\": invalid character: found `g` at "
       "25"},
      {"not hex, low digit", "0192e4a1-7b3c-7dex-8a12-3456789abcde",
       "invalid UUID \"0192e4a1-7b3c-7dex-8a12-3456789abcde\": invalid character: found `x` at "
       "18"},
      {"hyphen where a digit goes", "0192e4a1-7b3c-7def-8a1--3456789abcde",
       "invalid UUID \"0192e4a1-7b3c-7def-8a1--3456789abcde\": invalid group count: expected 5, "
       "found 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Uuid::parse(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

TEST(Uuid, ParseAnyReadsTheFourFormsAndSaysWhyNot) {
  const Uuid id = Uuid::parse("0192e4a1-7b3c-7def-8a12-3456789abcde").value();
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // null: reads as `id`
  };
  // parse_any reads the hyphenated, simple 32-digit, braced and urn:uuid: forms. Its messages lack
  // parse's quoted prefix, positions count from the first byte including any brace, and a
  // non-ASCII character is shown whole. Inside urn:uuid: only the hyphenated form is accepted.
  const Case cases[] = {
      {"hyphenated", "0192e4a1-7b3c-7def-8a12-3456789abcde", nullptr},
      {"upper case", "0192E4A1-7B3C-7DEF-8A12-3456789ABCDE", nullptr},
      {"simple", "0192e4a17b3c7def8a123456789abcde", nullptr},
      {"braced", "{0192e4a1-7b3c-7def-8a12-3456789abcde}", nullptr},
      {"urn", "urn:uuid:0192e4a1-7b3c-7def-8a12-3456789abcde", nullptr},
      {"empty", "", "invalid length: found 0"},
      {"simple, one digit short", "0192e4a17b3c7def8a123456789abcd", "invalid length: found 31"},
      {"a word", "not-a-uuid", "invalid character: found `n` at 1"},
      {"non-ASCII character", "0192e4a1-7b3c-7def-8a12-3456789abcd\xC3\xA9",
       "invalid character: found `\xC3\xA9` at 36"},
      {"braced, letter past the brace", "{0192e4a1-7b3c-7def-8a12-3456789abcdx}",
       "invalid character: found `x` at 37"},
      {"urn, simple form inside", "urn:uuid:0192e4a17b3c7def8a123456789abcde",
       "invalid group count: expected 5, found 1"},
      {"braced, short last group", "{0192e4a1-7b3c-7def-8a12-3456789abcd}",
       "invalid group length in group 4: expected 12, found 11"},
      {"long second group", "0192e4a1-7b3cc-7def-8a12-3456789abcde",
       "invalid group length in group 1: expected 4, found 5"},
      {"unclosed brace", "{0192e4a1-7b3c-7def-8a12-3456789abcde",
       "invalid character: found `{` at 1"},
      {"not UTF-8", "0192e4a1-7b3c-7def-8a12-3456789abcd\xFF", "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Uuid::parse_any(c.input);
    // A null error means the input must read as the same id as the hyphenated form.
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << parsed.error().full();
      EXPECT_EQ(parsed.value(), id);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

}  // namespace
