// Compiled with DZ_VERSION (the project version) and DZ_ARCH (the processor
// the build is for) defined for this file alone, so that nothing else
// recompiles when the version changes.
#include "support/version.hpp"

namespace support {

const std::string_view kDaemonVersion = DZ_VERSION;
const std::string_view kBuildOs = "linux";
const std::string_view kBuildArch = DZ_ARCH;

const std::string& user_agent() {
  static const std::string text = "darezazivuv/" + std::string(kDaemonVersion) + " (" +
                                   std::string(kBuildOs) + "; " + std::string(kBuildArch) + ")";
  return text;
}

}  // namespace support
