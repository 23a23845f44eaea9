#pragma once
// Error reports and results.
//
// An `Error` is a message plus a chain of context messages, outermost first:
// each layer that passes an error on says what it was doing
// (`.context("failed to open event log")`). Its display form is the outermost
// message alone; `full()` joins the whole chain with ": ", cause last.
// The optional kind tells the HTTP layer how to answer (400, 409 or 500).
//
// A module whose callers must tell some of its failures apart (a refusal that
// an endpoint answers with a status of its own) marks them: the mark names a
// family the module defines and a code within it, and stays with the error
// under every context layer added later, so a caller finds it however deeply
// the error was wrapped on its way up.

#include <boost/outcome/basic_result.hpp>
#include <boost/outcome/policy/terminate.hpp>
#include <boost/outcome/try.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

enum class ErrorKind {
  other,             // anything else: a server-side failure
  request,           // the caller's request was bad
  request_conflict,  // a request error with the conflict flag set
  conflict,          // the request conflicts with the current state
};

// A family of marked errors: one constant object per family, told apart by
// its address, so families of different modules never collide.
struct ErrorFamily {
  const char* name;
};

// What a marked error is: its family and the code of the case within it.
struct ErrorMark {
  const ErrorFamily* family = nullptr;
  std::uint8_t code = 0;
  friend bool operator==(const ErrorMark&, const ErrorMark&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  static Error request(std::string message) { return Error(std::move(message), ErrorKind::request); }
  static Error request_conflict(std::string message) {
    return Error(std::move(message), ErrorKind::request_conflict);
  }
  static Error conflict(std::string message) { return Error(std::move(message), ErrorKind::conflict); }
  // An error carrying `mark` beneath every context layer added later.
  static Error marked(std::string message, ErrorMark mark, ErrorKind kind = ErrorKind::other);

  // Adds an outer layer that says what the caller was doing.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The outermost message.
  const std::string& message() const;
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined with ": ".
  std::string full() const;
  ErrorKind kind() const { return kind_; }
  void set_kind(ErrorKind kind) { kind_ = kind; }
  // The code of the mark of `family` this error carries, whatever wraps it;
  // none for an unmarked error or a mark of another family.
  std::optional<std::uint8_t> find(const ErrorFamily& family) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // outermost first
  ErrorKind kind_ = ErrorKind::other;
  std::optional<ErrorMark> mark_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// A value or an `Error`. Reading the value of a failed result terminates the
// process, so check first or propagate with TRY.
template <class T>
class [[nodiscard]] Result : public outcome::basic_result<T, Error, outcome::policy::terminate> {
  using Base = outcome::basic_result<T, Error, outcome::policy::terminate>;

 public:
  using Base::Base;
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}

  // Adds a context layer to a failure; a success passes through unchanged.
  Result context(std::string message) && {
    if (!this->has_error()) return std::move(*this);
    return outcome::failure(std::move(this->assume_error()).context(std::move(message)));
  }
  // The same for a fixed message, which becomes a string only on failure: a
  // success on a hot path allocates nothing.
  Result context(const char* message) && {
    if (!this->has_error()) return std::move(*this);
    return outcome::failure(std::move(this->assume_error()).context(std::string(message)));
  }
};

inline auto failure(Error error) { return outcome::failure(std::move(error)); }
inline auto failure(std::string message, ErrorKind kind = ErrorKind::other) {
  return outcome::failure(Error(std::move(message), kind));
}
inline auto success() { return outcome::success(); }
template <class T>
auto success(T&& value) {
  return outcome::success(std::forward<T>(value));
}

}  // namespace support

// Propagate a failure from a function that returns a Result:
//   TRY(auto value, compute());   TRY(check());
#define TRY BOOST_OUTCOME_TRY
#define CO_TRY BOOST_OUTCOME_CO_TRY
