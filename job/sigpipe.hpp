#pragma once
// Writing to the pipe of a child that has died raises SIGPIPE, whose default
// action ends the whole daemon. With the signal ignored the write fails with
// EPIPE instead, which the writer handles like any other I/O error.

namespace job {

// Ignores SIGPIPE process-wide. Call once at start-up, before any child is
// started; calling it again does no harm. Children started by `job::spawn`
// get the default action back, so pipelines inside them behave as usual.
void ignore_sigpipe();

}  // namespace job
