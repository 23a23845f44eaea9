#pragma once
// The daemon's release version and the user agent it presents, both fixed
// when the daemon is built: the version is the build's project version, and
// the user agent names the system and processor the build is for.

#include <string>
#include <string_view>

namespace support {

// The release version, as `2026.10.6`: what the command line reports, what
// the agents see as their client's version, and what `about` tells.
extern const std::string_view kDaemonVersion;

// The operating system and the processor the build is for, as `linux` and
// `x86_64`.
extern const std::string_view kBuildOs;
extern const std::string_view kBuildArch;

// "darezazivuv/{version} ({os}; {arch})", as `darezazivuv/2026.10.6 (linux;
// x86_64)`: sent with every outgoing HTTP request, to a hub too.
const std::string& user_agent();

}  // namespace support
