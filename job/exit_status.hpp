#pragma once
// How a child ended: it exited with a code, or a signal ended it.

#include <iosfwd>
#include <optional>
#include <string>

namespace job {

class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(Kind::exited, code); }
  static ExitStatus signaled(int signal) { return ExitStatus(Kind::signaled, signal); }

  // True for an exit with code 0.
  bool success() const { return kind_ == Kind::exited && value_ == 0; }
  // The exit code, absent when a signal ended the child.
  std::optional<int> code() const;
  // The signal that ended the child, absent when it exited.
  std::optional<int> signal() const;

  // The form Linux tools print: "exit status: 1" or "signal: 9".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  enum class Kind { exited, signaled };
  ExitStatus(Kind kind, int value) : kind_(kind), value_(value) {}

  Kind kind_;
  int value_;
};

std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

}  // namespace job
