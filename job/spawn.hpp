#pragma once
// Starts an agent child as the root of a fresh process group that ends with it.
//
// The child joins its new group before it runs a single instruction of the
// program (setpgid between fork and exec), and its descendants stay in the
// group unless they leave on purpose. When the child ends, the group is
// killed and the child reaped (see `Child`). The program inherits only its
// three standard streams: every other descriptor of the daemon is closed at
// the exec, whoever opened it and however.
//
// The program is found before the fork (see `find_program`), so the working
// directory the child enters never decides which program runs.
//
// If the daemon itself dies abruptly, the group keeps running unless the
// command asks for `OnParentDeath::kill`.

#include <boost/asio/any_io_executor.hpp>

#include "job/child.hpp"
#include "job/command.hpp"
#include "support/error.hpp"

namespace job {

// Starts `command`. Its pipes and its exit watcher live on `executor`, which
// must be run for the group to be ended and the child reaped when the child
// ends. Returns once the program is running (or has failed to start: a
// missing program gives the system's "No such file or directory", and leaves
// no process and no descriptor behind). Does not wait for the child.
support::Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command);

}  // namespace job
