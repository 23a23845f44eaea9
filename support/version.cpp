// Compiled with DZ_VERSION (the project version) and DZ_ARCH (the processor
// the build is for) defined for this file alone, so that nothing else
// recompiles when the version changes.
#include "support/version.hpp"

namespace support {

const std::string_view kDaemonVersion = DZ_VERSION;

const std::string& user_agent() {
  static const std::string text =
      "darezazivuv/" + std::string(kDaemonVersion) + " (linux; " DZ_ARCH ")";
  return text;
}

}  // namespace support
