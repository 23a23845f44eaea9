#pragma once
// The record of the agent process groups this daemon has running, kept in a
// file so that a later start can end what a daemon that died left behind.
//
// A child started with `OnParentDeath::kill` dies with the daemon, but its
// own descendants (background commands, servers the agent started) do not:
// the kernel's parent-death signal reaches the direct child only. So each such
// group is written down while it runs, and the next start ends the groups it
// finds still there.
//
// Format: the boot id, then one line per group, "<group id> <start time>",
// the start time being the leader's, in clock ticks since boot, from
// /proc/<pid>/stat. Process ids are reused, so a group is ended only when its
// leader is still the process that was recorded, or is gone; then only the
// members that started no earlier than the recorded leader are signalled.
// A record from another boot names nothing that still runs and is dropped.
// The file is replaced whole on every change (temporary file, sync, rename).

#include <sys/types.h>

#include <filesystem>

#include "support/error.hpp"

namespace job {

// Ends the groups that the record at `file` names and that are still there,
// then keeps the record there from now on: every child started with
// `OnParentDeath::kill` is added at its start and removed once its group has
// been ended and the child reaped. Gives the number of processes signalled.
// Called once, at the daemon's start, before any agent child is started; a
// missing file counts as an empty record.
support::Result<std::size_t> track_agent_groups(const std::filesystem::path& file);

// Stops keeping the record (the file stays as it is). For tests.
void stop_tracking_agent_groups();

namespace detail {

// The start time of process `pid` in clock ticks since boot, or 0 when the
// process is gone.
unsigned long long process_start_time(pid_t pid);

// Adds the group led by `leader` to the record, if one is kept. Says whether
// it was added. A failure to write is logged, not returned: the child runs
// anyway.
bool record_group(pid_t leader);

// Removes the group led by `leader` from the record.
void forget_group(pid_t leader);

}  // namespace detail

}  // namespace job
