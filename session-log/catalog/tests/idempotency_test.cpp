/*
 * Drives the catalog's idempotency-key table through its life. A request claims a key and gets
 * back the claim's timestamp, then either records a response under that stamp or releases the key.
 * Later claims are refused while a claim is fresh or once the key is answered, and a claim older
 * than the staleness limit is taken over with a new stamp. Record and release report whether they
 * changed the row, and in these cases only the holder of the current stamp changes it. A sweep
 * deletes answers completed before a cutoff.
 */
#include "session-log/catalog/idempotency.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;

class CatalogIdempotency : public CatalogTest {
 protected:
  support::Clock::SystemTime now() const { return clock_.now_system(); }

  // Claims `key` now, counting claims older than `stale` as abandoned.
  std::optional<std::string> claim(std::string_view key, std::chrono::seconds stale = 300s) {
    // The last argument is the staleness cutoff: a claim stamped before now() - stale counts as
    // abandoned.
    auto claimed = catalog::claim_idempotency_key(catalog(), key, now(), now() - stale);
    EXPECT_TRUE(claimed) << claimed.error().full();
    // A refused claim and a failed call both come back as nullopt; a failed call also fails the
    // test through the EXPECT above.
    return claimed ? claimed.value() : std::nullopt;
  }
};

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

TEST_F(CatalogIdempotency, ClaimAnswerAndReplay) {
  const auto held = claim("k", 60s);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "2026-03-01T12:00:00+00:00") << "the claim's stamp is the time written";
  EXPECT_FALSE(claim("k", 60s)) << "a fresh claim in flight is someone else's";
  // A claimed but unanswered key reads as an empty IdempotencyAnswer, which this file treats as in
  // flight.
  EXPECT_EQ(catalog::idempotency_answer(catalog(), "k").value(), IdempotencyAnswer{});

  const auto body = bytes("{\"ok\":true}");
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "k", *held, 201, "application/json",
                                                  body, now())
                  .value());
  EXPECT_EQ(catalog::idempotency_answer(catalog(), "k").value(),
            (IdempotencyAnswer{201, "application/json", body}));
  advance(1h);
  // The key is refused even with a zero staleness limit, an hour after it was answered.
  EXPECT_FALSE(claim("k", 0s)) << "an answered key is never claimed again";
  // Releasing an answered key reports false and leaves the answer in place.
  EXPECT_FALSE(catalog::release_idempotency_key(catalog(), "k", *held).value());
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "k")) << "release keeps answered keys";
}

TEST_F(CatalogIdempotency, StaleClaimIsTakenOverAndReleasedClaimVanishes) {
  ASSERT_TRUE(claim("k"));
  advance(61s);
  // After 61 s with a 61 s limit, the claim's stamp equals the cutoff, and equal does not count as
  // stale.
  EXPECT_FALSE(claim("k", 61s)) << "not strictly older than the limit";
  const auto taken = claim("k", 60s);
  ASSERT_TRUE(taken);

  ASSERT_TRUE(catalog::release_idempotency_key(catalog(), "k", *taken).value());
  auto gone = catalog::idempotency_answer(catalog(), "k");
  // After release the row is gone, so reading the answer is an error rather than an empty answer.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "idempotency key vanished between claim and read");
}

// A first request outlives its claim, a second takes the key over, and the
// two finish in either order: whatever the first does afterwards, the row
// holds what the second left.
TEST_F(CatalogIdempotency, ALateFirstRequestNeverTouchesTheTakeover) {
  enum class Step { first_records, first_releases, second_records, second_releases };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<IdempotencyAnswer> row;  // none: no row
    std::vector<bool> acted;               // what each step reported
  };
  const IdempotencyAnswer in_flight{};
  const IdempotencyAnswer second_answer{409, "text/plain", bytes("second")};
  const Case cases[] = {
      {"first records while the second runs", {Step::first_records}, in_flight, {false}},
      {"first releases while the second runs", {Step::first_releases}, in_flight, {false}},
      {"first records after the second answered",
       {Step::second_records, Step::first_records},
       second_answer,
       {true, false}},
      {"first records before the second answers",
       {Step::first_records, Step::second_records},
       second_answer,
       {false, true}},
      {"first releases after the second answered",
       {Step::second_records, Step::first_releases},
       second_answer,
       {true, false}},
      {"first records after the second released",
       {Step::second_releases, Step::first_records},
       std::nullopt,
       {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own name as the key, so the cases in this loop never see each other's
    // rows.
    const std::string key = c.name;
    const auto first = claim(key);
    ASSERT_TRUE(first);
    // 301 s is just past claim()'s default limit of 300 s, so the second claim takes the key over.
    advance(301s);
    const auto second = claim(key);
    ASSERT_TRUE(second) << "a claim 301 s old is taken over";
    // The two stamps differ because the clock moved between the claims; the cases rely on this to
    // tell the first holder from the second.
    ASSERT_NE(*first, *second);
    advance(1s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      support::Result<bool> acted = false;
      switch (c.steps[i]) {
        case Step::first_records:
          acted = catalog::record_idempotent_response(catalog(), key, *first, 200, "text/plain",
                                                      bytes("first"), now());
          break;
        case Step::first_releases:
          acted = catalog::release_idempotency_key(catalog(), key, *first);
          break;
        case Step::second_records:
          acted = catalog::record_idempotent_response(catalog(), key, *second, 409, "text/plain",
                                                      bytes("second"), now());
          break;
        case Step::second_releases:
          acted = catalog::release_idempotency_key(catalog(), key, *second);
          break;
      }
      ASSERT_TRUE(acted) << acted.error().full();
      EXPECT_EQ(acted.value(), c.acted[i]) << "step " << i;
    }
    auto row = catalog::idempotency_answer(catalog(), key);
    if (c.row) {
      ASSERT_TRUE(row) << row.error().full();
      EXPECT_EQ(row.value(), *c.row);
    } else {
      // Only the case where the second holder released expects no row, so there the read must
      // fail.
      EXPECT_FALSE(row);
    }
  }
}

TEST_F(CatalogIdempotency, SweepRemovesOnlyAnswersOlderThanTheCutoff) {
  std::map<std::string, std::string> claims;
  // All three keys are claimed at the same instant; only old and new are then answered.
  for (const char* key : {"old", "new", "open"}) claims[key] = claim(key).value();
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "old", claims["old"], 200,
                                                  std::nullopt, bytes("a"), now()));
  // The 10 ms gap puts old's completion strictly before the cutoff and new's completion at it, so
  // the sweep removes exactly one row.
  advance(10ms);
  const auto cutoff = now();
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "new", claims["new"], 200,
                                                  std::nullopt, bytes("b"), now()));
  auto swept = catalog::sweep_idempotency(catalog(), cutoff);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept.value(), 1);
  EXPECT_FALSE(catalog::idempotency_answer(catalog(), "old"));
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "new"));
  // The open key has no completion time, so the sweep leaves it alone.
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "open"));
}

}  // namespace
}  // namespace session_log
