/*
 * Reads back the kind and single value an ExitStatus was made with; each accessor answers only for
 * its own kind.
 */
#include "job/exit_status.hpp"

#include <ostream>

namespace job {

// exited(3) gives 3 here, while signal() is empty.
std::optional<int> ExitStatus::code() const {
  if (kind_ == Kind::exited) return value_;
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (kind_ == Kind::signaled) return value_;
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  return (kind_ == Kind::exited ? "exit status: " : "signal: ") + std::to_string(value_);
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << status.to_string();
}

}  // namespace job
