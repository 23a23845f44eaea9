/*
 * Builds the events that close a Codex turn from the `turn` object and the transcoder's
 * bookkeeping. `transcode_turn_end` reads the status and, for an interrupted turn, answers the
 * still-open tool uses in one user message. It then moves running commands into the background
 * list and reports a failure unless `last_error` already holds that message. Last comes one result
 * event, priced by `turn_cost` and filled in by `turn_usage`. The turn state it reads is cleared
 * as it goes, so each value is captured before its reset.
 */
#include "session-engine/transcode/turn_end.hpp"

#include "session-engine/transcode/items.hpp"
#include "session-engine/transcode/reading.hpp"
#include "session-engine/transcode/shaping.hpp"

namespace session_engine::transcode {
namespace {

// The last content block of the synthetic user message of an interrupted turn, after the tool
// results of every open tool use.
constexpr const char* kInterruptMarker = "[Request interrupted by user]";

// Clamps at 0 instead of wrapping: with 1200 now and 1500 at the turn's start, the result is 0,
// not close to 2^64; a null start reads every count as 0, so the delta is the whole total.
std::uint64_t delta(const json& now, const json& start, const char* key) {
  const std::uint64_t a = reading::count(now, key);
  const std::uint64_t b = reading::count(start, key);
  return a < b ? 0 : a - b;
}

// Null when no usage was recorded, no table is set or the model has no row; without
// `turn_start_total` the start is null, so the thread's whole totals are priced as this turn's.
json turn_cost(const CodexTranscoder& transcoder, const std::string& model) {
  if (!transcoder.token_usage || transcoder.prices.empty()) return nullptr;
  auto price = transcoder.prices.find(model);
  if (price == transcoder.prices.end()) return nullptr;
  const json& total = reading::at(*transcoder.token_usage, "total");
  const json& start =
      transcoder.turn_start_total ? *transcoder.turn_start_total : reading::null_json();
  const std::uint64_t input = delta(total, start, "inputTokens");
  const std::uint64_t cached = delta(total, start, "cachedInputTokens");
  const std::uint64_t written = delta(total, start, "cacheWriteInputTokens");
  const std::uint64_t output = delta(total, start, "outputTokens");
  // The `reused < cached` test catches a sum that wrapped. Example: input 1000, cached 600,
  // written 100 gives 300 uncached; input 500 with cached 600 gives 0.
  const std::uint64_t reused = cached + written;
  const std::uint64_t uncached = (reused < cached || input < reused) ? 0 : input - reused;
  const provider::ModelPrice& p = price->second;
  // Example with prices 5 input, 0.5 cached, no cache-write price (so 5), 30 output, and 300
  // uncached, 600 cached, 100 written, 200 output: (1500 + 300 + 500 + 6000) / 1e6 = 0.0083
  // dollars.
  const double cost =
      (p.input * static_cast<double>(uncached) + p.cached_input * static_cast<double>(cached) +
       p.cache_write.value_or(p.input) * static_cast<double>(written) +
       p.output * static_cast<double>(output)) /
      1'000'000.0;
  return cost;
}

// Reads `last`, the latest model call, not the running `total`. Cached tokens are taken out of
// input, clamped: input 1000 with 600 cached reports 400 input and 600 cache reads.
json turn_usage(const CodexTranscoder& transcoder) {
  if (!transcoder.token_usage) return nullptr;
  const json& last = reading::at(*transcoder.token_usage, "last");
  const std::uint64_t input = reading::count(last, "inputTokens");
  const std::uint64_t cached = reading::count(last, "cachedInputTokens");
  return {{"input_tokens", input < cached ? 0 : input - cached},
          {"cache_read_input_tokens", cached},
          {"output_tokens", reading::count(last, "outputTokens")}};
}

}  // namespace

Events transcode_turn_end(CodexTranscoder& transcoder, const json& turn) {
  Events out;
  const auto status = reading::text(turn, "status");
  // Both "interrupted" and "cancelled" count as interrupted. Every other status, an absent one
  // included, that is not "failed" ends as success.
  const bool interrupted = status == "interrupted" || status == "cancelled";
  const bool failed = status == "failed";

  if (interrupted) {
    // Copied from the set, so the tool results follow the ids' sorted order and the marker text
    // comes after all of them.
    std::vector<std::string> open(transcoder.open_tool_uses.begin(),
                                  transcoder.open_tool_uses.end());
    json content = json::array();
    for (json& block : interrupted_tool_results(open)) content.push_back(std::move(block));
    content.push_back({{"type", "text"}, {"text", kInterruptMarker}});
    out.push_back({{"type", "user"},
                   {"session_id", transcoder.session_id},
                   {"message", {{"role", "user"}, {"content", std::move(content)}}}});
  }
  // Cleared on every turn end, interrupted or not, so a later turn never answers these ids again.
  transcoder.open_tool_uses.clear();

  if (!transcoder.running_commands.empty()) {
    for (auto& [id, command] : transcoder.running_commands) {
      // `answered` is true only for an interrupted turn, whose user message above already answered
      // the tool use. `insert_or_assign` replaces an entry with the same item id, and the
      // moved-from strings are dropped by the `clear` below.
      transcoder.background_tasks.insert_or_assign(
          id, BackgroundCommand{std::move(command), interrupted});
    }
    transcoder.running_commands.clear();
    out.push_back(background_tasks_changed(transcoder));
  }

  if (failed) {
    const json& error = reading::at(turn, "error");
    ErrorDescription described = describe_error(error);
    // Skips the report when an `error` notification already gave the same message this turn; an
    // absent message also yields no event, since `synthetic_agent_error` returns nothing for it.
    if (described.message != transcoder.last_error) {
      for (json& event :
           synthetic_agent_error(transcoder.session_id, described.message, described.detail,
                                 described.kind, described.http_status)) {
        out.push_back(std::move(event));
      }
    }
  }

  // Copied before `model_override` is reset, because `model_in_force` returns a reference that
  // would then name `model`. `turn_cost` must price the model that actually served the turn.
  const std::string model = transcoder.model_in_force();
  transcoder.last_error.reset();
  transcoder.model_override.reset();

  const json& duration = reading::at(turn, "durationMs");
  // A non-numeric or absent `durationMs` reports 0. `num_turns` is always 1, and cost and usage
  // are null when their helpers have nothing to report.
  json result = {{"type", "result"},
                 {"subtype", failed ? "error_during_execution" : "success"},
                 {"is_error", failed},
                 {"session_id", transcoder.session_id},
                 {"duration_ms", duration.is_number() ? duration.get<double>() : 0.0},
                 {"total_cost_usd", turn_cost(transcoder, model)},
                 {"num_turns", std::uint64_t{1}},
                 {"usage", turn_usage(transcoder)}};
  out.push_back(std::move(result));
  return out;
}

}  // namespace session_engine::transcode
