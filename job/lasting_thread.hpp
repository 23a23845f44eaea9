#pragma once
// Running a piece of work on a thread that lives as long as the process.
//
// The kernel ties a child's parent-death signal (PR_SET_PDEATHSIG) to the
// thread that forked it, not to the process: a child forked on an I/O thread
// that a shrinking pool later ends would be killed with that thread. Children
// that must live exactly as long as the daemon are therefore forked here.

#include <functional>

namespace job::detail {

// Runs `work` on the process's lasting thread and returns when it is done.
// The thread is started on first use (again in a process made by fork, which
// does not inherit it) and never ends before the process does. Calls from
// several threads are served one at a time.
void run_on_lasting_thread(const std::function<void()>& work);

}  // namespace job::detail
