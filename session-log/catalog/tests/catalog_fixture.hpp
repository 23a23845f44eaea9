#pragma once
// A catalog in a fresh directory with a clock the test moves, plus a raw
// connection for looking at (or damaging) the file behind the catalog's back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "session-log/catalog/catalog.hpp"
#include "support/clock.hpp"
#include "support/db/connection.hpp"
#include "support/db/tests/temp_dir.hpp"
#include "support/uuid.hpp"

namespace session_log::testing {

// The session most catalog tests work on.
inline const support::Uuid kSession =
    support::Uuid::parse("0190f5a4-1c2d-7e3f-8a4b-5c6d7e8f9a0b").value();

using support::db::testing::file_bytes;
using support::db::testing::TempDir;

inline support::db::Connection raw_connection(const std::filesystem::path& path) {
  auto connection = support::db::Connection::open(support::db::ConnectionOptions::file(path));
  EXPECT_TRUE(connection) << connection.error().full();
  return std::move(connection).value();
}

// A statement for a look at the file; a bad text ends the test program.
inline support::db::Statement prepared(support::db::Connection& db, const std::string& sql) {
  auto statement = db.prepare_uncached(sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().full();
    std::abort();
  }
  return std::move(statement).value();
}

// 2026-03-01T12:00:00+00:00.
inline constexpr std::chrono::seconds kStart{1772366400};

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() : clock_(support::Clock::SystemTime(kStart)) {
    auto opened = Catalog::open(path(), clock_);
    EXPECT_TRUE(opened) << opened.error().full();
    if (opened) catalog_.emplace(std::move(opened).value());
  }

  std::filesystem::path path() const { return dir_ / "catalog.db"; }
  Catalog& catalog() { return *catalog_; }
  support::db::Connection raw() { return raw_connection(path()); }
  void advance(std::chrono::nanoseconds by) { clock_.advance(by); }

  TempDir dir_;
  support::ManualClock clock_;
  std::optional<Catalog> catalog_;
};

}  // namespace session_log::testing
