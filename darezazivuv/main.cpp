// The darezazivuv program. Start-up is not assembled yet: for now the program
// only tells its name and version.
#include <cstdio>
#include <string>

#include "support/version.hpp"

int main() {
  std::printf("darezazivuv %s\n", std::string(support::kDaemonVersion).c_str());
  return 0;
}
