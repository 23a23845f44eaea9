#pragma once
// The checksum that the migration bookkeeping stores for each migration:
// SHA-384 of the migration's SQL text, byte for byte. A one-byte change of a
// shipped migration (a space, a line ending) changes it, and a database that
// recorded the old text then refuses to open.

#include <array>
#include <cstddef>
#include <string_view>

#include "support/error.hpp"

namespace support::db {

inline constexpr std::size_t kChecksumSize = 48;
using Checksum = std::array<std::byte, kChecksumSize>;

// SHA-384 of `sql`.
Result<Checksum> migration_checksum(std::string_view sql);

}  // namespace support::db
