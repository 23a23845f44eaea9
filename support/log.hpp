#pragma once
// Structured logging.
//
// An event is a level, a target (the module that logs, such as
// "session_log::store"), a message and named fields. Each source file that
// logs keeps one `Logger` for its target and calls it:
//
//   namespace { constinit support::log::Logger kLog("session_log::store"); }
//   kLog.info("claude process started", {{"pid", pid}, {"program", path}});
//
// Libraries are compiled a few sources at a time as one translation unit, so
// where several sources of a module log, each names its logger after itself
// (`kTrackerLog`), or the module keeps one shared logger in a header.
//
// A field value is held by reference (text as a view, an `Error` by address),
// so building the field list costs no allocation; a filtered-out event then
// costs two atomic loads and a compare. Being borrowed, a field list must not
// outlive the call it is passed to. Arguments that are themselves costly to
// compute go through `SUPPORT_LOG`, which evaluates them only when the level
// is shown.
//
// Output is one line per event on standard output:
//   2025-06-01T12:34:56.789012Z  INFO session_log::store: claude process started pid=42
// The filter and colour come from the environment, see `settings_from`.
// Never put a secret in a message or a field.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/log_filter.hpp"

namespace spdlog::sinks {
class sink;
}

namespace support::log {

// The database layer's target. Its warnings and errors are always shown; its
// chatter below that only when the user filter asks for it by this name.
inline constexpr std::string_view kDatabaseTarget = "support::db";

// The environment variable that holds the user's filter.
inline constexpr const char* kFilterVariable = "FERNHOLLOW_LOG";

// One field value, borrowed for the duration of the logging call.
class Value {
 public:
  enum class Kind : std::uint8_t {
    boolean,
    signed_integer,
    unsigned_integer,
    floating,
    text,
    error
  };

  Value(bool value) : kind_(Kind::boolean), boolean_(value) {}
  template <std::signed_integral T>
  Value(T value) : kind_(Kind::signed_integer), signed_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T value)
      : kind_(Kind::unsigned_integer), unsigned_(value) {}
  template <std::floating_point T>
  Value(T value) : kind_(Kind::floating), floating_(static_cast<double>(value)) {}
  // Without this a string literal would turn into a bool.
  Value(const char* value) : Value(std::string_view(value)) {}
  Value(const std::string& value) : Value(std::string_view(value)) {}
  Value(std::string_view value) : kind_(Kind::text), text_(value) {}
  // Shown as the error's whole chain.
  Value(const Error& value) : kind_(Kind::error), error_(&value) {}

  // Appends the value as it appears after `key=`: text quoted and escaped when
  // it holds spaces, quotes, '=', control characters or nothing at all.
  void append_to(std::string& out) const;

 private:
  Kind kind_;
  union {
    bool boolean_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double floating_;
    std::string_view text_;
    const Error* error_;
  };
};

struct Field {
  std::string_view key;
  Value value;
};

using Fields = std::initializer_list<Field>;

namespace detail {
// Bumped each time a filter is installed, so loggers know to look again.
extern std::atomic<std::uint64_t> filter_generation;
}  // namespace detail

// The logging handle of one target. Meant to be a `constinit` namespace-scope
// object; it remembers the installed filter's verdict for its target.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) noexcept : target_(target) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::string_view target() const { return target_; }

  bool enabled(Level level) const {
    std::uint64_t cached = cache_.load(std::memory_order_relaxed);
    if (cached >> 8 != detail::filter_generation.load(std::memory_order_acquire)) {
      cached = refresh();
    }
    return level != Level::off && level >= static_cast<Level>(cached & 0xff);
  }

  void emit(Level level, std::string_view message, Fields fields = {}) const {
    if (enabled(level)) write(level, message, fields);
  }
  void trace(std::string_view message, Fields fields = {}) const {
    emit(Level::trace, message, fields);
  }
  void debug(std::string_view message, Fields fields = {}) const {
    emit(Level::debug, message, fields);
  }
  void info(std::string_view message, Fields fields = {}) const {
    emit(Level::info, message, fields);
  }
  void warn(std::string_view message, Fields fields = {}) const {
    emit(Level::warn, message, fields);
  }
  void error(std::string_view message, Fields fields = {}) const {
    emit(Level::error, message, fields);
  }

 private:
  std::uint64_t refresh() const;
  void write(Level level, std::string_view message, Fields fields) const;

  std::string_view target_;
  // The filter generation (high bits) and this target's threshold (low 8
  // bits); generation 0 is never installed, so the first call looks it up.
  mutable std::atomic<std::uint64_t> cache_{0};
};

// The values read from the environment; nullopt where a variable is unset.
struct Environment {
  std::optional<std::string> filter;    // FERNHOLLOW_LOG, raw bytes
  std::optional<std::string> no_color;  // NO_COLOR

  static Environment from_process();
};

struct Settings {
  std::string filter_text;
  bool colour = true;
};

// The database layer limited to warnings, then the user filter: the variable's
// value when set and valid UTF-8, as it is (empty stays empty), else "info".
// Colour unless NO_COLOR is set and not empty.
Settings settings_from(const Environment& environment);

// Where events and notes go.
struct Output {
  std::shared_ptr<spdlog::sinks::sink> sink;  // one line per event
  std::ostream* notes = nullptr;              // skipped filter directives, one line each
  const Clock* clock = nullptr;               // stamps events; the real clock when null
};

// Installs the filter and output for the whole process, replacing any earlier
// installation. `output.clock` must outlive the installation.
void install(const Environment& environment, Output output);

// Reads the environment and logs to standard output, notes to standard error.
// Called once at start-up, before anything logs.
void install_from_environment();

// Drops the installed output: every event is off again, as before the first
// installation.
void reset();

}  // namespace support::log

// Logs through `logger` at `level`, evaluating the message and fields only if
// that level is shown:
//   SUPPORT_LOG(kLog, support::log::Level::debug, "frame", {{"json", dump(frame)}});
#define SUPPORT_LOG(logger, level, ...)                               \
  do {                                                                \
    if ((logger).enabled(level)) (logger).emit((level), __VA_ARGS__); \
  } while (false)
