#include "session-log/catalog/idempotency.hpp"

#include <gtest/gtest.h>

#include "session-log/catalog/tests/catalog_fixture.hpp"

namespace session_log {
namespace {

using namespace std::chrono_literals;
using testing::CatalogTest;

class CatalogIdempotency : public CatalogTest {
 protected:
  support::Clock::SystemTime now() const { return clock_.now_system(); }
};

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

TEST_F(CatalogIdempotency, ClaimAnswerAndReplay) {
  ASSERT_TRUE(catalog::claim_idempotency_key(catalog(), "k", now() - 60s).value());
  EXPECT_FALSE(catalog::claim_idempotency_key(catalog(), "k", now() - 60s).value())
      << "a fresh claim in flight is someone else's";
  EXPECT_EQ(catalog::idempotency_answer(catalog(), "k").value(), IdempotencyAnswer{});

  const auto body = bytes("{\"ok\":true}");
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "k", 201, "application/json", body));
  EXPECT_EQ(catalog::idempotency_answer(catalog(), "k").value(),
            (IdempotencyAnswer{201, "application/json", body}));
  advance(1h);
  EXPECT_FALSE(catalog::claim_idempotency_key(catalog(), "k", now()).value())
      << "an answered key is never claimed again";
  ASSERT_TRUE(catalog::release_idempotency_key(catalog(), "k"));
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "k")) << "release keeps answered keys";
}

TEST_F(CatalogIdempotency, StaleClaimIsTakenOverAndReleasedClaimVanishes) {
  ASSERT_TRUE(catalog::claim_idempotency_key(catalog(), "k", now()).value());
  advance(61s);
  EXPECT_FALSE(catalog::claim_idempotency_key(catalog(), "k", now() - 61s).value())
      << "not strictly older than the limit";
  EXPECT_TRUE(catalog::claim_idempotency_key(catalog(), "k", now() - 60s).value());

  ASSERT_TRUE(catalog::release_idempotency_key(catalog(), "k"));
  auto gone = catalog::idempotency_answer(catalog(), "k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "idempotency key vanished between claim and read");
}

TEST_F(CatalogIdempotency, SweepRemovesOnlyAnswersOlderThanTheCutoff) {
  for (const char* key : {"old", "new", "open"}) {
    ASSERT_TRUE(catalog::claim_idempotency_key(catalog(), key, now()).value());
  }
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "old", 200, std::nullopt, bytes("a")));
  advance(10ms);
  const auto cutoff = now();
  ASSERT_TRUE(catalog::record_idempotent_response(catalog(), "new", 200, std::nullopt, bytes("b")));
  auto swept = catalog::sweep_idempotency(catalog(), cutoff);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept.value(), 1);
  EXPECT_FALSE(catalog::idempotency_answer(catalog(), "old"));
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "new"));
  EXPECT_TRUE(catalog::idempotency_answer(catalog(), "open"));
}

}  // namespace
}  // namespace session_log
