/*
 * Parses comma-separated filter text and answers the threshold for each target. `parse` splits the
 * text on commas, trims each piece and sorts it into one of three kinds. A bare level replaces the
 * fallback, a bare target is stored with trace, and `target=level` is stored as given; anything
 * else becomes a note. `threshold` scans every stored directive for the longest target covering
 * the one asked about and uses the fallback only when none does.
 */
#include "support/log_filter.hpp"

#include <fmt/format.h>

#include <array>

namespace support::log {
namespace {

// The order matches `Level`, so an index and a `Level` convert into each other by cast.
constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info",
                                                         "warn",  "error", "off"};

// Text made only of spaces yields an empty view, so `find_last_not_of` is never npos on the second
// line.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A target is one or more names joined by "::".
bool is_valid_target(std::string_view target) {
  while (true) {
    std::size_t length = 0;
    while (length < target.size() && is_name_char(target[length])) ++length;
    if (length == 0) return false;
    target.remove_prefix(length);
    if (target.empty()) return true;
    if (target.substr(0, 2) != "::") return false;
    target.remove_prefix(2);
  }
}

// Whether `directive` covers `target`: equal, or a prefix ending at "::".
bool covers(std::string_view directive, std::string_view target) {
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string skip_note(std::string_view directive, std::string_view reason) {
  return fmt::format("ignoring log filter directive \"{}\": {}", directive, reason);
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// Lowercases ASCII only, so "WARN" matches; "warning" fails the length check.
std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view name = kLevelNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      const char c =
          text[j] >= 'A' && text[j] <= 'Z' ? static_cast<char>(text[j] - 'A' + 'a') : text[j];
      same = c == name[j];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

ParsedFilter Filter::parse(std::string_view text) {
  ParsedFilter out;
  std::size_t start = 0;
  // The `<=` makes the loop visit the piece after the last comma; "a,,b" yields "a", "", "b", and
  // empty text yields a single empty piece, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view directive = trim(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;

    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A level is tried first, so a bare "warn" is always a level and never a target named warn.
      if (auto level = parse_level(directive)) {
        out.filter.fallback_ = *level;
      } else if (is_valid_target(directive)) {
        out.filter.targeted_.push_back({std::string(directive), Level::trace});
      } else {
        out.skipped.push_back(
            skip_note(directive, "not a level and not a target (names joined by \"::\")"));
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    // Anything after the first '=' counts as the level, so "a=b=c" is rejected with the unknown
    // level "b=c".
    const std::string_view level_text = trim(directive.substr(equals + 1));
    if (!is_valid_target(target)) {
      out.skipped.push_back(skip_note(directive, target.empty()
                                                     ? "no target before '='"
                                                     : "the target is not names joined by \"::\""));
      continue;
    }
    const auto level = parse_level(level_text);
    if (!level) {
      out.skipped.push_back(skip_note(
          directive, fmt::format("unknown level \"{}\" (expected trace, debug, info, warn, error "
                                 "or off)",
                                 level_text)));
      continue;
    }
    out.filter.targeted_.push_back({std::string(target), *level});
  }
  return out;
}

// With "a=debug,a::b=error,a=warn", the target "a::b::c" gets error from the longer match. The
// target "a" gets warn, because `>=` lets the later of two equal-length directives win. A target
// with no covering directive and no fallback is off.
Level Filter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : targeted_) {
    if (covers(directive.target, target) &&
        (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  if (best != nullptr) return best->threshold;
  return fallback_.value_or(Level::off);
}

}  // namespace support::log
