#include "session-log/import/rollout_lines.hpp"

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/log.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

#include <nlohmann/json.hpp>

namespace session_log::import {

namespace {
constinit support::log::Logger kRolloutLinesLog("session_log::watch");
}  // namespace

std::vector<nlohmann::json> read_rollout_lines(std::string_view text, std::string_view path,
                                               std::uint64_t* unreadable) {
  std::vector<nlohmann::json> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Bytes that are not UTF-8 become U+FFFD, so a line that is JSON apart
    // from them still reads.
    std::string repaired;
    if (!support::is_valid_utf8(line)) {
      repaired = support::decode_utf8_lossy(line);
      line = repaired;
    }
    // A carriage return before the line feed is white space, so the trim
    // below takes it off with the rest.
    line = support::trim(line);
    if (line.empty()) continue;
    auto node = support::json::read(line);
    if (!node) {
      const std::string err = node.error().display();
      kRolloutLinesLog.debug("skipping unparseable rollout line", {{"err", err}, {"path", path}});
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    values.push_back(support::json::to_value(node.value()));
  }
  return values;
}

}  // namespace session_log::import
