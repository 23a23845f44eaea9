#pragma once
// Finding the program to run as an absolute path, before the child exists.
//
// The lookup happens in the daemon, never after the child has entered its
// working directory: a session's directory is outside input, and a PATH that
// ends in ':' or holds `node_modules/.bin` must not let a repository opened
// as a session supply its own agent program. So only absolute PATH entries
// are searched; empty and relative ones are skipped.

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace job {

// What is searched when there is no PATH at all, as for execvp.
inline constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// The absolute path of `program`. A program containing a slash is taken as it
// stands, made absolute against the daemon's working directory. A bare name is
// looked for in each absolute entry of `search_path` (a PATH value; null gives
// `kDefaultSearchPath`), in order; a candidate counts only when it is a
// regular file that this process may execute. No extension is added. A name
// found nowhere gives the system's "No such file or directory".
support::Result<std::filesystem::path> find_program(const std::string& program,
                                                    const char* search_path);

}  // namespace job
