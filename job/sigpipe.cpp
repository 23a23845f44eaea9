/*
 * Sets SIGPIPE to ignored, with an empty mask, for the whole process.
 */
#include "job/sigpipe.hpp"

#include <csignal>

namespace job {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace job
