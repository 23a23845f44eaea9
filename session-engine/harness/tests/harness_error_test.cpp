/*
 * Checks that the harness's refusal errors keep their refusal however many context layers are
 * added, and that no plain error gains one. The first test builds each case's error, adds its
 * layers innermost first, then compares what `find_refusal` and `find_compact_refusal` report, the
 * outermost message, the kind, and that the original message stays at the end of the chain. The
 * second test passes a refusal through `TRY` and a result's `context`.
 */
#include "session-engine/harness/harness_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace harness = session_engine::harness;
using harness::CompactRefusal;
using harness::Refusal;

// A refusal is found under any number of context layers, while the answer's
// text comes from the outermost one.
TEST(Refusals, AreFoundHoweverDeeplyWrapped) {
  // One error and what each query should give back once `layers` are added.
  struct Case {
    const char* name;
    support::Error error;
    std::vector<std::string> layers;  // context added, innermost first
    std::optional<Refusal> refusal;
    std::optional<CompactRefusal> compact;
    // The message after the layers: the last layer, or the error's own message when there are
    // none.
    std::string outermost;
    // Cases that leave this out expect `other`, as the compact refusals do.
    support::ErrorKind kind = support::ErrorKind::other;
  };
  // Reused as a plain error's text, to show that the text alone makes no refusal.
  const std::string busy = "the session is being reimported";
  const std::vector<Case> cases = {
      {"busy, bare", harness::session_busy(busy), {}, Refusal::SessionBusy, std::nullopt, busy,
       support::ErrorKind::conflict},
      {"busy, one deep", harness::session_busy(busy), {"failed to start"}, Refusal::SessionBusy,
       std::nullopt, "failed to start", support::ErrorKind::conflict},
      {"busy, two deep", harness::session_busy(busy), {"failed to start", "failed to send"},
       Refusal::SessionBusy, std::nullopt, "failed to send", support::ErrorKind::conflict},
      {"unsupported driver, bare", harness::compact_refusal(CompactRefusal::UnsupportedDriver), {},
       Refusal::CompactUnsupportedDriver, CompactRefusal::UnsupportedDriver,
       "manual compaction requires codex"},
      {"turn active, two deep", harness::compact_refusal(CompactRefusal::TurnActive),
       {"compact", "/compact"}, Refusal::CompactTurnActive, CompactRefusal::TurnActive, "/compact"},
      {"turn active, bare", harness::compact_refusal(CompactRefusal::TurnActive), {},
       Refusal::CompactTurnActive, CompactRefusal::TurnActive,
       "cannot compact while a turn is active or queued"},
      {"control refused, one deep", harness::control_refused("no such task"), {"stop task"},
       Refusal::ControlRefused, std::nullopt, "stop task"},
      {"rollback refused, two deep", harness::rollback_refused("a message was sent"), {"a", "b"},
       Refusal::RollbackRefused, std::nullopt, "b"},
      {"invalid target, bare", harness::invalid_rollback_target("message 3 is not a rollback point"),
       {}, Refusal::InvalidRollbackTarget, std::nullopt, "message 3 is not a rollback point"},
      // Texts and kinds alone never make a refusal.
      {"a plain error with a refusal's text", support::Error(busy), {"x"}, std::nullopt,
       std::nullopt, "x"},
      {"a conflict, two deep", support::Error::conflict("taken"), {"x", "y"}, std::nullopt,
       std::nullopt, "y", support::ErrorKind::conflict},
      {"a request error", support::Error::request("bad"), {}, std::nullopt, std::nullopt, "bad",
       support::ErrorKind::request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Error error = c.error;
    // Each call adds an outer layer: with {"failed to start", "failed to send"} the message
    // becomes "failed to send".
    for (const auto& layer : c.layers) error.context(layer);
    EXPECT_EQ(harness::find_refusal(error), c.refusal);
    EXPECT_EQ(harness::find_compact_refusal(error), c.compact);
    EXPECT_EQ(error.message(), c.outermost);
    EXPECT_EQ(error.kind(), c.kind);
    // The innermost entry of the chain is still the unwrapped error's message.
    EXPECT_EQ(error.chain().back(), c.error.message());
  }
}

// A result carries the refusal through the TRY and context paths the
// handlers use.
TEST(Refusals, SurviveResultPropagation) {
  // A failed result holding a busy refusal, as a handler's call would give.
  auto refuse = []() -> support::Result<int> { return support::failure(harness::session_busy("busy")); };
  auto pass = [&]() -> support::Result<int> {
    // `TRY` hands the failure back out of `pass` unchanged, so `pass()` fails with the same
    // refusal.
    TRY(auto value, refuse());
    return value;
  };
  auto wrapped = pass().context("failed to open session");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(harness::find_refusal(wrapped.error()), Refusal::SessionBusy);
  // `full()` joins the layers outermost first, with ": " between them.
  EXPECT_EQ(wrapped.error().full(), "failed to open session: busy");
}

}  // namespace
