/*
 * Provides process-wide structured logging: `install` turns the environment into an `Installed`
 * record holding the parsed filter, the colour choice, a clock and an spdlog logger with
 * `LineFormatter`, then publishes it under a mutex and bumps a generation counter. Each `Logger`
 * compares its cached generation with that counter and calls `refresh` to recompute its target's
 * threshold when they differ. `write` takes a snapshot of the current installation and builds the
 * body "target: message key=value …". spdlog then hands that body to `LineFormatter`, which adds
 * the UTC time and the level. `reset` publishes null, which turns every event off.
 */
#include "support/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

namespace support::log {

namespace detail {
// Starts at 1 so that a logger's initial cache (generation 0) is stale.
std::atomic<std::uint64_t> filter_generation{1};
}  // namespace detail

namespace {

// Everything one installation decided, shared by the events in flight.
struct Installed {
  // Consulted only by `refresh`, which asks it for one target's threshold.
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  // Applies to both the body built by `write` and the prefix built by `LineFormatter`.
  bool colour = true;
  // Never null once installed, because `install` substitutes the real clock.
  const Clock* clock = nullptr;
};

// Guards `installed`; readers copy the shared pointer under the lock, so an event in flight keeps
// its installation alive even while another one replaces it.
std::mutex installed_mutex;
std::shared_ptr<const Installed> installed;  // null: nothing is shown

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// The default branch covers error and off; an off event never gets here, because `enabled` rejects
// `Level::off`.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// Every label is five characters wide, so the messages line up in one column.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// Every spdlog level above warn, including critical and off, maps back to error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

// C0 controls and DEL only; bytes of 0x80 and above pass through, so multibyte UTF-8 text is kept
// as it is.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters are escaped so that an event stays on one line and text
// from a peer cannot move the terminal's cursor or change its colours.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  // For example, a tab becomes the two characters `\t` and byte 0x07 becomes `\x07`.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Quotes and backslashes are escaped only inside a quoted value; in a message they stay as
    // they are.
    if (quoted && (ch == '"' || ch == '\\')) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (is_control(c)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

// Quotes the value only when needed: `abc` stays bare, while `a b`, `x=1` and the empty text
// become `"a b"`, `"x=1"` and `""`.
void append_text_value(std::string& out, std::string_view text) {
  // Empty text is quoted, so that `key=""` does not look like a key with its value missing.
  bool quote = text.empty();
  for (const char ch : text) {
    if (ch == ' ' || ch == '"' || ch == '=' || ch == '\\' ||
        is_control(static_cast<unsigned char>(ch))) {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  append_escaped(out, text, /*quoted=*/true);
  out += '"';
}

// Adds the time and level in front of the body that `Logger::write` made.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  // Splits the time into whole seconds and microseconds; for example, 12:34:56.000005 prints as
  // `12:34:56.000005Z` because of the zero padding in `{:06}`.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto whole = std::chrono::floor<std::chrono::seconds>(msg.time);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time - whole);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const Level level = from_spdlog(msg.level);
    auto out = fmt::appender(dest);
    if (colour_) {
      fmt::format_to(out, "{}{:%Y-%m-%dT%H:%M:%S}.{:06}Z{} {}{}{} ", kDim, utc, micros.count(),
                     kReset, level_colour(level), level_label(level), kReset);
    } else {
      fmt::format_to(out, "{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} ", utc, micros.count(),
                     level_label(level));
    }
    // The payload is the body from `Logger::write`, so this adds only the newline.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  // The clone keeps the colour choice, so spdlog's copies format lines the same way.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

std::shared_ptr<const Installed> current() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

// The generation is bumped after the pointer is stored and under the same mutex that `refresh`
// takes, so a cache carrying the new generation was computed from the new installation.
void replace(std::shared_ptr<const Installed> next) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(next);
  detail::filter_generation.fetch_add(1, std::memory_order_release);
}

// `U8_NEXT` advances `i` past one code point and sets `c` negative for an ill-formed sequence.
bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// An unset variable gives nullopt, while a variable set to nothing gives an empty string;
// `settings_from` treats the two differently.
std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Only text and errors can be quoted; an error is written as its whole chain through `full()`.
void Value::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::boolean:
      out += boolean_ ? "true" : "false";
      return;
    case Kind::signed_integer:
      fmt::format_to(std::back_inserter(out), "{}", signed_);
      return;
    case Kind::unsigned_integer:
      fmt::format_to(std::back_inserter(out), "{}", unsigned_);
      return;
    case Kind::floating:
      fmt::format_to(std::back_inserter(out), "{}", floating_);
      return;
    case Kind::text:
      append_text_value(out, text_);
      return;
    case Kind::error:
      append_text_value(out, error_->full());
      return;
  }
}

// Packs the generation and the threshold into one word: generation 3 with threshold info (2) gives
// 3<<8|2 = 770, and `enabled` recovers 3 by shifting right by 8. With nothing installed the
// threshold is off, so every level is rejected.
std::uint64_t Logger::refresh() const {
  std::lock_guard lock(installed_mutex);
  const std::uint64_t generation = detail::filter_generation.load(std::memory_order_relaxed);
  const Level threshold = installed ? installed->filter.threshold(target_) : Level::off;
  const std::uint64_t packed = generation << 8 | static_cast<std::uint8_t>(threshold);
  cache_.store(packed, std::memory_order_relaxed);
  return packed;
}

// Does not check the level again; `emit` has already done so. If `reset` runs in between, the null
// snapshot makes the event vanish quietly.
void Logger::write(Level level, std::string_view message, Fields fields) const {
  const std::shared_ptr<const Installed> output = current();
  if (!output) return;

  std::string body;
  // The reserve is only an estimate of the body's size to save regrowth; a larger body still grows
  // normally.
  body.reserve(64 + target_.size() + message.size() + 24 * fields.size());
  if (output->colour) body += kDim;
  body += target_;
  body += ':';
  if (output->colour) body += kReset;
  body += ' ';
  // Only the message is escaped; field keys are appended as they are.
  append_escaped(body, message, /*quoted=*/false);
  for (const Field& field : fields) {
    body += ' ';
    if (output->colour) body += kItalic;
    body += field.key;
    if (output->colour) body += kReset;
    body += '=';
    field.value.append_to(body);
  }

  // The stamp comes from the installed clock, so a supplied `Clock` decides the time printed.
  const auto now =
      std::chrono::time_point_cast<spdlog::log_clock::duration>(output->clock->now_system());
  output->logger->log(now, spdlog::source_loc{}, to_spdlog(level), body);
}

Environment Environment::from_process() {
  return {read_variable(kFilterVariable), read_variable("NO_COLOR")};
}

// For example, FERNHOLLOW_LOG=session_log=debug gives "support::db=warn,session_log=debug". When
// the variable is unset or not valid UTF-8 the result is "support::db=warn,info". A bare level
// such as `debug` cannot lift the database target, because the more specific support::db directive
// wins.
Settings settings_from(const Environment& environment) {
  const bool usable = environment.filter && is_valid_utf8(*environment.filter);
  Settings settings;
  settings.filter_text =
      fmt::format("{}=warn,{}", kDatabaseTarget, usable ? *environment.filter : "info");
  // NO_COLOR set to an empty value keeps colour on; any non-empty value turns it off.
  settings.colour = !environment.no_color || environment.no_color->empty();
  return settings;
}

void install(const Environment& environment, Output output) {
  const Settings settings = settings_from(environment);
  ParsedFilter parsed = Filter::parse(settings.filter_text);
  if (output.notes != nullptr) {
    // Notes on skipped directives are written before the installation is published.
    for (const auto& note : parsed.skipped) *output.notes << note << '\n';
    output.notes->flush();
  }

  auto next = std::make_shared<Installed>();
  next->filter = std::move(parsed.filter);
  next->colour = settings.colour;
  next->clock = output.clock != nullptr ? output.clock : &real_clock();
  next->logger = std::make_shared<spdlog::logger>("fernhollow", std::move(output.sink));
  next->logger->set_formatter(std::make_unique<LineFormatter>(settings.colour));
  next->logger->set_level(spdlog::level::trace);  // the filter above has decided already
  // A daemon's standard output is usually a pipe or file: flush every line so
  // that nothing is lost when it dies.
  next->logger->flush_on(spdlog::level::trace);
  // Published last, so a logger never sees a partly built installation.
  replace(std::move(next));
}

void install_from_environment() {
  // A multithreaded stdout sink, since events can be written from any thread.
  install(Environment::from_process(),
          Output{std::make_shared<spdlog::sinks::stdout_sink_mt>(), &std::cerr, &real_clock()});
}

// Afterwards each logger's next `refresh` finds no installation and caches off.
void reset() { replace(nullptr); }

}  // namespace support::log
