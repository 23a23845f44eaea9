/*
 * Copies the SHA-384 digest of the SQL text into a Checksum; the static_assert ties both sizes
 * together.
 */
#include "support/db/checksum.hpp"

#include <cstring>

#include "support/hash.hpp"

namespace support::db {

Result<Checksum> migration_checksum(std::string_view sql) {
  const Sha384Digest digest = sha384(sql);
  Checksum out{};
  static_assert(sizeof(out) == sizeof(digest));
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace support::db
