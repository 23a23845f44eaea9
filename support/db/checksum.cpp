#include "support/db/checksum.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace support::db {

// The only place that computes a digest here, so that a shared hashing helper
// can take its place in one edit.
Result<Checksum> migration_checksum(std::string_view sql) {
  Checksum digest{};
  int rc = gnutls_hash_fast(GNUTLS_DIG_SHA384, sql.data(), sql.size(), digest.data());
  if (rc < 0) {
    return failure(Error(gnutls_strerror(rc)).context("failed to compute sha-384"));
  }
  return digest;
}

}  // namespace support::db
