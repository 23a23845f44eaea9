#pragma once
// A prepared statement borrowed from a connection.
//
// Parameters are numbered (`?1`, `?2`, ...) and bound by position from C++
// values: integers (bool as 0 or 1), doubles, text, blobs, and NULL
// (`std::nullopt`, or an empty `std::optional`). Text and blobs are copied at
// bind time, so the argument need not outlive the call; `bind_all_borrowed`
// skips the copy for a caller whose arguments outlive the step.
//
// Columns of the current row are read by index from 0. The plain getters
// follow SQLite's conversions (NULL reads as 0 or empty); read a nullable
// column as `std::optional<T>`. A `text` or `blob` view stays valid until the
// next `step`, `reset` or the statement's end.
//
// A statement must not outlive its connection. When it ends it is reset (so it
// holds no read snapshot open) and its bindings are cleared, and a cached
// statement goes back to the connection's cache.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace support::db {

namespace detail {
struct CachedStatement;
}

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1 for `?1`).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::span<const std::byte> blob);
  Result<void> bind(int index, std::span<const std::uint8_t> blob);
  Result<void> bind(int index, std::nullopt_t);
  template <std::integral T>
  Result<void> bind(int index, T value);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value);

  // Binds `args` to `?1`, `?2`, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... args);
  // As `bind_all`, but SQLite reads text and blobs where they lie: they must
  // stay alive and unchanged until the statement is reset or ends.
  template <class... Args>
  Result<void> bind_all_borrowed(const Args&... args);

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done, discarding any rows (for statements that write).
  Result<void> run();
  // Rewinds to before the first row and clears every binding.
  void reset();
  // Rewinds to before the first row and keeps the bindings: for a caller that
  // binds every parameter again before the next step (borrowed ones too).
  void rewind();

  int column_count() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;
  std::span<const std::byte> blob(int column) const;

  // Column `column` as `T`: std::int64_t, bool, double, std::string_view,
  // std::string, std::span<const std::byte>, std::vector<std::byte>, or
  // std::optional of one of them (NULL reads as std::nullopt).
  template <class T>
  T get(int column) const;

  // The underlying handle; the same one for each reuse of a cached statement.
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::CachedStatement* cached)
      : db_(db), stmt_(stmt), cached_(cached) {}
  void release();
  Result<void> bind_failed(int index, int code);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* cached_ = nullptr;  // nullptr: owned, finalized at the end
  bool borrow_ = false;  // text and blobs bound now are not copied
};

template <std::integral T>
Result<void> Statement::bind(int index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
      return failure("integer parameter ?" + std::to_string(index) + " is out of range");
    }
  }
  return bind(index, static_cast<std::int64_t>(value));
}

template <class T>
Result<void> Statement::bind(int index, const std::optional<T>& value) {
  if (!value) return bind(index, std::nullopt);
  return bind(index, *value);
}

template <class... Args>
Result<void> Statement::bind_all(const Args&... args) {
  // Each bind's result is only checked on the way; a failure is the one
  // moved out, so a run of successes copies no result around.
  Result<void> failed = success();
  [[maybe_unused]] int index = 1;  // unused by a statement without parameters
  (void)([&](const auto& arg) {
    auto bound = bind(index++, arg);
    if (bound) return true;
    failed = std::move(bound);
    return false;
  }(args) && ...);
  return failed;
}

template <class... Args>
Result<void> Statement::bind_all_borrowed(const Args&... args) {
  borrow_ = true;
  Result<void> result = bind_all(args...);
  borrow_ = false;
  return result;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Statement::get(int column) const {
  if constexpr (detail::IsOptional<T>::value) {
    if (is_null(column)) return std::nullopt;
    return get<typename T::value_type>(column);
  } else if constexpr (std::is_same_v<T, bool>) {
    return int64(column) != 0;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return int64(column);
  } else if constexpr (std::is_same_v<T, double>) {
    return real(column);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return text(column);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text(column));
  } else if constexpr (std::is_same_v<T, std::span<const std::byte>>) {
    return blob(column);
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    auto bytes = blob(column);
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace support::db
