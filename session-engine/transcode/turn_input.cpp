/*
 * Turns harness data into Codex input and Codex data into Claude-shaped records, outside the flow
 * of notifications, with no state shared between calls. `input_items` builds the text items from
 * message content and then asks `user_input_items` for one item per upload. Counts and texts are
 * read through the lenient `reading` helpers, so malformed members become 0 or absent instead of
 * failing. Only `rollout_records` logs, and only for the lines it skips.
 */
#include "session-engine/transcode/turn_input.hpp"

#include "session-engine/transcode/reading.hpp"
#include "session-engine/transcode/shaping.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"

namespace session_engine::transcode {
namespace {

// `constinit` requires constant initialization, so the logger is ready before any dynamic
// initializer could use it.
constinit support::log::Logger kLog("session_engine::transcode");

}  // namespace

std::vector<json> input_items(const json& content,
                              std::span<const session_log::UserUpload> uploads) {
  std::vector<json> items;
  // A string becomes one item even when empty. A number such as 5 becomes the text "5" through its
  // compact JSON. An array is left to `text_input_items`, which keeps only its text blocks.
  if (content.is_string()) {
    items.push_back({{"type", "text"}, {"text", content}});
  } else if (content.is_array()) {
    items = text_input_items(content);
  } else {
    items.push_back({{"type", "text"}, {"text", support::json::to_text(content)}});
  }
  // Upload items follow the text items in upload order; an upload of any other type adds nothing.
  for (const auto& upload : uploads) {
    if (auto item = user_input_items(upload)) items.push_back(std::move(*item));
  }
  return items;
}

std::optional<json> user_input_items(const session_log::UserUpload& upload) {
  const std::string_view mime = upload.mime;
  // Without a '/', `find` gives npos and `substr` keeps the whole string, so a bare "image"
  // matches. The comparison is exact, so "Image/png" matches nothing.
  const std::string_view major = mime.substr(0, mime.find('/'));
  if (major == "image") return json{{"type", "localImage"}, {"path", upload.path}};
  if (major == "audio") return json{{"type", "localAudio"}, {"path", upload.path}};
  return std::nullopt;
}

json context_usage(const json& token_usage) {
  const json& last = reading::at(token_usage, "last");
  const std::uint64_t input = reading::count(last, "inputTokens");
  const std::uint64_t output = reading::count(last, "outputTokens");
  // Saturating: the counts are Codex's, and a wrapped sum would read as tiny.
  const std::uint64_t total = input + output < input ? UINT64_MAX : input + output;
  const json& window = reading::at(token_usage, "modelContextWindow");
  json max_tokens = nullptr;
  json percentage = nullptr;
  // Only a non-negative integer window counts; a negative, fractional or absent one leaves both
  // values null. Example: 1500 tokens against 10000 gives 15.0; a window of 0 gives maxTokens 0
  // and a null percentage.
  if (window.is_number_unsigned() ||
      (window.is_number_integer() && window.get<std::int64_t>() >= 0)) {
    const std::uint64_t max = reading::count(window);
    max_tokens = max;
    if (max > 0) percentage = static_cast<double>(total) / static_cast<double>(max) * 100.0;
  }
  return {{"totalTokens", total},
          {"maxTokens", std::move(max_tokens)},
          {"percentage", std::move(percentage)}};
}

json synthetic_system_init(const CodexTranscoder& transcoder, std::string_view cwd) {
  return {{"type", "system"},
          {"subtype", "init"},
          {"session_id", transcoder.session_id},
          {"cwd", cwd},
          {"tools", json::array()},
          {"model", transcoder.model_in_force()},
          {"permissionMode", "default"}};
}

// Per million tokens, looked up by exact model name. A row without a cache-write price has cache
// writes priced at its input price by `turn_cost`.
PriceTable builtin_prices() {
  using provider::ModelPrice;
  return {
      {"gpt-6-astra", ModelPrice{10.0, 1.0, 12.5, 50.0}},
      {"gpt-6.1-sol", ModelPrice{2.0, 0.1, 2.5, 10.0}},
      {"gpt-6-sol", ModelPrice{2.0, 0.2, 2.5, 10.0}},
      {"gpt-6-luna", ModelPrice{0.1, 0.01, 0.125, 0.5}},
      {"gpt-5.6-sol", ModelPrice{4.0, 0.4, 5.0, 20.0}},
      {"gpt-5.6-terra", ModelPrice{2.0, 0.2, 2.5, 12.0}},
      {"gpt-5.6-luna", ModelPrice{0.2, 0.02, 0.25, 1.2}},
      {"gpt-5.5", ModelPrice{5.0, 0.5, std::nullopt, 30.0}},
      {"gpt-5.4", ModelPrice{2.5, 0.25, std::nullopt, 15.0}},
      {"gpt-5.4-mini", ModelPrice{0.75, 0.075, std::nullopt, 4.5}},
      {"gpt-5.3-codex", ModelPrice{1.75, 0.175, std::nullopt, 14.0}},
      {"gpt-5.2", ModelPrice{1.75, 0.175, std::nullopt, 14.0}},
  };
}

std::optional<std::string> pick_option_value(const std::optional<std::string>& wanted,
                                             const json& options) {
  // Checked before `wanted`, so an empty list yields nothing even when a value is wanted.
  if (!options.is_array() || options.empty()) return std::nullopt;
  if (wanted) {
    for (const json& option : options) {
      // `reading::text` yields nothing for a non-string value, so such an option never matches and
      // the search goes on.
      if (reading::text(option, "value") == *wanted) return *wanted;
    }
  }
  // The fallback is nothing when the first option's value is not a string, even if a later
  // option's is.
  return reading::text(options.front(), "value");
}

std::vector<json> rollout_records(std::string_view text) {
  std::vector<json> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' takes the whole remainder and empties `text`, which ends the loop;
    // empty input never enters it.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = support::trim(line);
    if (line.empty()) continue;
    auto tree = support::json::read(line);
    // A line that does not parse is skipped without breaking the order of the records around it.
    if (!tree) {
      kLog.debug("skipping unparseable rollout line", {{"err", tree.error().display()}});
      continue;
    }
    records.push_back(support::json::to_value(tree.value()));
  }
  return records;
}

}  // namespace session_engine::transcode
