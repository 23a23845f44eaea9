#pragma once
// Opens a database file for a test, failing the test if it cannot.

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "support/db/connection.hpp"

namespace support::db::testing {

inline Connection connect(const std::filesystem::path& path) {
  auto connection = Connection::open(ConnectionOptions::file(path));
  if (!connection) ADD_FAILURE() << connection.error().full();
  return std::move(connection).value();
}

}  // namespace support::db::testing
