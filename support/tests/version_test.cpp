#include "support/version.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

TEST(Version, IsTheProjectVersionOfTheBuild) {
  EXPECT_EQ(support::kDaemonVersion, DZ_PROJECT_VERSION);
}

TEST(Version, UserAgentNamesTheDaemonItsVersionAndThisMachine) {
  // The tests run on the kind of machine they were built for, so the kernel's
  // name for the processor is the build's.
  utsname host{};
  ASSERT_EQ(uname(&host), 0);
  EXPECT_EQ(support::user_agent(), std::string("darezazivuv/") + DZ_PROJECT_VERSION + " (linux; " +
                                       host.machine + ")");
}

}  // namespace
