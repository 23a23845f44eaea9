#include "claude-agent-sdk/decode.hpp"

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_pull.hpp"
#include "support/unicode.hpp"

namespace claude {

Event decode_event(const nlohmann::json& value) {
  auto decoded = support::json::decode_value<Event>(value);
  // A lenient union always has `Unknown` to fall back on; should the layer
  // still refuse, keep the line rather than lose it.
  if (decoded.has_error()) return Unknown{value};
  return std::move(decoded).value();
}

support::json::DecodeResult<std::optional<Event>> decode_line(std::string_view line) {
  // Every path returns `out`, so that the event is decoded where the caller
  // receives it and never moved.
  support::json::DecodeResult<std::optional<Event>> out{std::in_place_type<std::optional<Event>>};
  std::string_view text = support::trim(line);
  if (text.empty()) return out;
  // Decoding as the line's JSON value would decode: of repeated keys only
  // the last counts, wherever they stand.
  constexpr support::json::DecodeOptions options{
      .positions = false,
      .excess = support::json::ExcessElements::fewer_in_array,
      .repeated_keys = support::json::RepeatedKeys::last_wins};
  // Lines are read straight into their event, without a tree. An event, a
  // lenient union, settles any JSON value (as `Unknown` at worst), so only
  // a line that is not JSON is left, and reading it as a tree says why.
  Event& event = out.value().emplace();
  if (support::json::pull_text(text, event, options)) return out;
  auto tree = support::json::read(text);
  if (tree.has_error()) {
    out = support::outcome::failure(std::move(tree).error());
    return out;
  }
  // A line that is JSON is never left; were it ever, it is kept whole
  // rather than lost.
  event = Unknown{support::json::to_value(tree.value())};
  return out;
}

}  // namespace claude
