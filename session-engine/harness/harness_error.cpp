/*
 * Builds and recognizes the marked session refusals. `refusal` stamps an error with a `kRefusals`
 * mark whose code is the `Refusal` value, and `find_refusal` reads that code back into the enum.
 * The compaction pair is a narrow view over two cases of the same mark.
 */
#include "session-engine/harness/harness_error.hpp"

namespace session_engine::harness {

support::Error refusal(Refusal refusal, std::string text) {
  // A busy session is a conflict to every caller; the other cases mean
  // something only to the endpoints that look for them.
  const auto kind =
      refusal == Refusal::SessionBusy ? support::ErrorKind::conflict : support::ErrorKind::other;
  return support::Error::marked(std::move(text),
                                support::ErrorMark{&kRefusals, static_cast<std::uint8_t>(refusal)},
                                kind);
}

support::Error compact_refusal(CompactRefusal which) {
  return which == CompactRefusal::UnsupportedDriver
             ? refusal(Refusal::CompactUnsupportedDriver, kCompactUnsupportedDriver)
             : refusal(Refusal::CompactTurnActive, kCompactTurnActive);
}

std::optional<Refusal> find_refusal(const support::Error& error) {
  const auto code = error.find(kRefusals);
  // Codes above `InvalidRollbackTarget`, the last case, name no `Refusal`, so they count as no
  // refusal instead of being cast.
  if (!code || *code > static_cast<std::uint8_t>(Refusal::InvalidRollbackTarget)) return std::nullopt;
  return static_cast<Refusal>(*code);
}

std::optional<CompactRefusal> find_compact_refusal(const support::Error& error) {
  // When there is no refusal, the default `SessionBusy` is not a compaction case, so it falls
  // through to `nullopt`.
  switch (find_refusal(error).value_or(Refusal::SessionBusy)) {
    case Refusal::CompactUnsupportedDriver:
      return CompactRefusal::UnsupportedDriver;
    case Refusal::CompactTurnActive:
      return CompactRefusal::TurnActive;
    default:
      return std::nullopt;
  }
}

}  // namespace session_engine::harness
