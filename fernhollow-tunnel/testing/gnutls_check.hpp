#pragma once
// The test hub and CA treat any failed GnuTLS call as a broken test setup.

#include <gnutls/gnutls.h>

#include <stdexcept>
#include <string>

namespace tunnel::testing {

inline void check_gnutls(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace tunnel::testing
