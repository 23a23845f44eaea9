#pragma once
// Log levels and the filter that decides which events are shown.
//
// Filter text is a list of directives separated by commas. Each is a level
// (`warn`: the default for every target), a target (`session_log`: every
// level of that target) or both (`session_log::store=debug`). Levels, least
// severe first: trace, debug, info, warn, error; `off` shows nothing. A
// directive's target covers itself and every target below it on `::`
// boundaries (`session_log` covers `session_log::store`, not `session_logs`).
// For an event the most specific covering directive decides, a later one
// winning a tie; when none covers it the last bare level decides, and without
// one the event is off. Empty directives are ignored; one that does not parse
// is skipped with a note and the rest still apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// The lower-case name: "trace" … "error", "off".
std::string_view level_name(Level level);
// Reads a level name in any case; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

struct ParsedFilter;

class Filter {
 public:
  // A filter that shows nothing.
  Filter() = default;

  // Reads filter text; never fails, see `ParsedFilter::skipped`.
  static ParsedFilter parse(std::string_view text);

  // The least severe level shown for `target`; `Level::off` when none is.
  Level threshold(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const {
    return level != Level::off && level >= threshold(target);
  }

 private:
  struct Directive {
    std::string target;
    Level threshold;
  };
  std::vector<Directive> targeted_;  // in text order
  std::optional<Level> fallback_;    // the last bare level
};

struct ParsedFilter {
  Filter filter;
  // One line per directive that did not parse, saying which and why.
  std::vector<std::string> skipped;
};

}  // namespace support::log
