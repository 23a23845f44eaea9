/*
 * `Error` keeps its messages in `chain_`, outermost at the front. The constructor seeds the chain
 * with the cause, each `context` call inserts before it, `message()` reads the front and `full()`
 * joins every entry. A mark set by `marked` lives in its own member, which `context` never
 * touches, so `find` gives the same answer however many layers wrap the error.
 */
#include "support/error.hpp"

#include <ostream>

namespace support {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::marked(std::string message, ErrorMark mark, ErrorKind kind) {
  Error error(std::move(message), kind);
  error.mark_ = mark;
  return error;
}

std::optional<std::uint8_t> Error::find(const ErrorFamily& family) const {
  if (!mark_ || mark_->family != &family) return std::nullopt;
  return mark_->code;
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

const std::string& Error::message() const {
  // A default-constructed `Error` has an empty chain; the static empty string gives it a reference
  // that stays valid.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
  std::string out;
  for (const auto& layer : chain_) {
    if (!out.empty()) out += ": ";
    out += layer;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace support
