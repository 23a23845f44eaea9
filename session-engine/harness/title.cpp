/*
 * Derives a session title from a user message. message_title takes the text from either a plain
 * string or the first "text" element of an array, drops everything from the uploads marker on,
 * collapses white space to single spaces, and cuts the result to kTitleLength code points.
 * title_from_first_message walks the log events in order and returns the first title any user
 * message gives.
 */
#include "session-engine/harness/title.hpp"

#include <string_view>

#include "support/unicode.hpp"

namespace session_engine::harness {
namespace {

constexpr std::string_view kUploadsBlock = "<user-uploads>";

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so skipping them keeps every cut and
// step on a code point boundary.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// `text` with every run of white space made one space and none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  text = support::trim_start(text);
  while (!text.empty()) {
    // The word runs to the first character where white space begins.
    std::size_t end = 0;
    // A word ends where trim_start would shorten the rest of the text, and `end` moves a whole
    // code point at a time; for "ab  cd" the first word stops at 2.
    while (end < text.size() && support::trim_start(text.substr(end)).size() == text.size() - end) {
      ++end;
      while (end < text.size() && is_continuation(text[end])) ++end;
    }
    // The separator goes only between words, so the result never starts with a space.
    if (!out.empty()) out += ' ';
    out.append(text.substr(0, end));
    text = support::trim_start(text.substr(end));
  }
  return out;
}

// The first `limit` code points of `text`.
std::string first_code_points(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // A lead byte met after `limit` code points marks the cut; with limit 2, "héllo" counts h and
    // é, skips é's second byte, and is cut at byte 3 to "hé".
    if (count == limit) {
      text.resize(i);
      break;
    }
    ++count;
  }
  return text;
}

}  // namespace

std::optional<std::string> message_title(const nlohmann::json& content) {
  const nlohmann::json* text = nullptr;
  if (content.is_string()) {
    text = &content;
  } else if (content.is_array()) {
    for (const auto& element : content) {
      // Only the first "text" element is tried; if its `text` is missing or not a string, the
      // result is none and later elements are not searched.
      if (element.is_object() && element.value("type", nlohmann::json()) == "text") {
        auto member = element.find("text");
        if (member == element.end() || !member->is_string()) return std::nullopt;
        text = &*member;
        break;
      }
    }
  }
  if (text == nullptr) return std::nullopt;
  std::string_view body = text->get_ref<const std::string&>();
  // The uploads block and everything after it is dropped, so a file listing never reaches the
  // title.
  if (auto block = body.find(kUploadsBlock); block != std::string_view::npos) {
    body = body.substr(0, block);
  }
  auto title = collapse_white_space(body);
  // Text that is empty or only white space gives none, so the caller moves on to the next message.
  if (title.empty()) return std::nullopt;
  return first_code_points(std::move(title), kTitleLength);
}

std::optional<std::string> title_from_first_message(std::span<const session_log::LogEvent> events) {
  for (const auto& event : events) {
    const auto* message = event.payload.get_if<session_log::EventPayload::UserMessage>();
    if (message == nullptr) continue;
    if (auto title = message_title(message->content)) return title;
  }
  return std::nullopt;
}

}  // namespace session_engine::harness
