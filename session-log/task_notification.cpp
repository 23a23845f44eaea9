/*
 * Reads the tagged task-notification text by plain substring search, with no XML parsing.
 * `notification_tag_text` cuts out one tag's value, and `notification_number` reads a strict
 * unsigned decimal with an overflow check. `parse_task_notification` splits the text into a head
 * and a tail around the result block, then pulls each field from its own part with those two
 * helpers.
 */
#include "session-log/task_notification.hpp"

#include <limits>
#include <string>

#include "support/unicode.hpp"

namespace session_log {

namespace {

constexpr std::string_view kDocumentTag = "<task-notification>";
constexpr std::string_view kResultOpen = "<result>";
constexpr std::string_view kResultClose = "</result>";

std::optional<std::string> tag_string(std::string_view text, std::string_view tag) {
  const auto value = notification_tag_text(text, tag);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// A usage member: the number read from the tag in the tail, or null.
nlohmann::json usage_number(std::string_view tail, std::string_view tag) {
  const auto text = notification_tag_text(tail, tag);
  const auto number = text ? notification_number(*text) : std::nullopt;
  return number ? nlohmann::json(*number) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::string_view> notification_tag_text(std::string_view text, std::string_view tag) {
  // Tags are matched literally and values are never unescaped. A nested tag of the same name ends
  // at the first close, so tag `a` in "<a>x<a>y</a>z</a>" yields "x<a>y".
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto value_start = start + open.size();
  // The search for the closing tag starts after the opening tag, so "<a></a>" yields an empty
  // value rather than nothing.
  const auto end = text.find(close, value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(value_start, end - value_start);
}

std::optional<std::uint64_t> notification_number(std::string_view text) {
  // Trimming happens before the "+" is removed. " +12 " reads as 12, but "+ 12" and "++1" fail on
  // a non-digit, and a bare "+" fails as empty.
  text = support::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // `value * 10 + digit` fits exactly when `value` <= (kMax - digit) / 10. For value
    // 1844674407370955161, digit 5 passes and gives kMax. Digit 6 fails, because (kMax - 6) / 10
    // is 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<EventPayload::TaskNotification> parse_task_notification(
    const nlohmann::json& content) {
  if (!content.is_string()) return std::nullopt;
  const std::string_view text = content.get_ref<const std::string&>();
  // The document tag must be the very first bytes, so leading white space rejects the text.
  if (!text.starts_with(kDocumentTag)) return std::nullopt;
  const std::string_view rest = text.substr(kDocumentTag.size());

  // The result block runs from the first "<result>" to the last "</result>",
  // so a result text that itself mentions "</result>" is taken whole.
  std::string_view head = rest;
  std::string_view tail;
  std::optional<std::string> result_text;
  const auto open = rest.find(kResultOpen);
  const auto close = rest.rfind(kResultClose);
  // Without both tags, or when "</result>" comes before "<result>", there is no result block. The
  // head is then all of `rest` and the tail stays empty, so no usage can be read.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const auto body = open + kResultOpen.size();
    result_text = std::string(support::trim(rest.substr(body, close - body)));
    head = rest.substr(0, open);
    // The tail begins at the closing "</result>" tag itself.
    tail = rest.substr(close);
  }

  std::optional<nlohmann::json> usage;
  // This needs both "<usage>" and "</usage>" in the tail. The three members are then searched
  // across the whole tail, not only inside the usage block.
  if (notification_tag_text(tail, "usage")) {
    usage = nlohmann::json{
        {"total_tokens", usage_number(tail, "subagent_tokens")},
        {"tool_uses", usage_number(tail, "tool_uses")},
        {"duration_ms", usage_number(tail, "duration_ms")},
    };
  }

  auto task_id = tag_string(head, "task-id");
  if (!task_id) return std::nullopt;
  // A result block's text wins even when it trims to empty. The head's `summary` is used only when
  // there is no result block.
  return EventPayload::TaskNotification{
      .task_id = std::move(*task_id),
      .tool_use_id = tag_string(head, "tool-use-id"),
      .status = tag_string(head, "status"),
      .summary = result_text ? std::move(result_text) : tag_string(head, "summary"),
      .output_file = tag_string(head, "output-file"),
      .usage = std::move(usage),
  };
}

}  // namespace session_log
