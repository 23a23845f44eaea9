#pragma once
// What the load programs of the local server share: the process's resident
// set, its open-file limit, and where a response read from a raw socket ends.

#include <cstddef>
#include <optional>
#include <string_view>

namespace darezazivuv::http::bench {

// This process's resident set in KiB (VmRSS), or -1 when it cannot be read.
long resident_kib();

// Raises this process's soft limit on open files to its hard limit, so that
// many connections can be held; answers the limit now in force.
unsigned long raise_open_file_limit();

// Where the body of the first response in `buffer` lies.
struct ResponseBody {
  std::size_t begin = 0;
  std::size_t length = 0;
};
// The first response's body once its head and as many body bytes as its
// Content-Length gives (none without one) are in `buffer`; nullopt before.
std::optional<ResponseBody> whole_response(std::string_view buffer);

}  // namespace darezazivuv::http::bench
