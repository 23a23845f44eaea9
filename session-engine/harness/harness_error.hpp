#pragma once
// The refusals of a session that its callers tell apart: each is a
// `support::Error` marked with its case, found by `find_refusal` however many
// context layers wrap it. Every other error of the harness is a plain report.
//
//   SessionBusy            the session is in a state that excludes the request
//                          ("the session is being reimported"); a conflict
//   CompactRefusal         a compaction refused: `UnsupportedDriver` for a
//                          claude session, `TurnActive` while a codex turn runs
//                          or waits
//   ControlRefused         the agent, or the handle on its behalf, refused a
//                          control request
//   RollbackRefused        a rollback the client may retry later or reconsider
//   InvalidRollbackTarget  a rollback target that can never be rolled back to
//
// Only `SessionBusy` also sets an error kind (conflict): the others mean
// something of their own only to the endpoints that single them out.

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace session_engine::harness {

enum class Refusal : std::uint8_t {
  SessionBusy,
  CompactUnsupportedDriver,  // CompactRefusal::UnsupportedDriver
  CompactTurnActive,         // CompactRefusal::TurnActive
  ControlRefused,
  RollbackRefused,
  InvalidRollbackTarget,
};

enum class CompactRefusal : std::uint8_t { UnsupportedDriver, TurnActive };

// The family of the session refusals' marks.
inline constexpr support::ErrorFamily kRefusals{"session refusal"};

// A refusal of case `refusal` with the message `text`.
support::Error refusal(Refusal refusal, std::string text);

inline support::Error session_busy(std::string text) {
  return refusal(Refusal::SessionBusy, std::move(text));
}
// The two compaction refusals carry fixed texts: "manual compaction requires
// codex" and "cannot compact while a turn is active or queued".
support::Error compact_refusal(CompactRefusal which);
inline support::Error control_refused(std::string text) {
  return refusal(Refusal::ControlRefused, std::move(text));
}
inline support::Error rollback_refused(std::string text) {
  return refusal(Refusal::RollbackRefused, std::move(text));
}
inline support::Error invalid_rollback_target(std::string text) {
  return refusal(Refusal::InvalidRollbackTarget, std::move(text));
}

// The refusal `error` is or wraps; none for any other error.
std::optional<Refusal> find_refusal(const support::Error& error);
// The compaction refusal `error` is or wraps.
std::optional<CompactRefusal> find_compact_refusal(const support::Error& error);

// The texts of the two compaction refusals.
inline constexpr const char* kCompactUnsupportedDriver = "manual compaction requires codex";
inline constexpr const char* kCompactTurnActive = "cannot compact while a turn is active or queued";

// The text of "the session is being reimported", which every request that
// needs the agent meets while a re-import runs.
inline constexpr const char* kReimporting = "the session is being reimported";

}  // namespace session_engine::harness
