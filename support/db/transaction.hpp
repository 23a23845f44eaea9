#pragma once
// A transaction on one connection, rolled back when it ends uncommitted.
//
// Deferred transactions take the write lock only at their first write. A
// transaction that reads and then writes must begin IMMEDIATE: a deferred one
// reads from a snapshot, and if another connection commits before its first
// write, that write fails at once with "database is locked" — SQLite cannot
// wait it out, because the snapshot is already stale. IMMEDIATE takes the
// write lock at BEGIN, where a busy database is waited for (up to the busy
// time-out).

#include "support/error.hpp"

namespace support::db {

class Connection;

enum class Begin { deferred, immediate };

class Transaction {
 public:
  // Begins a transaction on `connection`, which must outlive it.
  static Result<Transaction> begin(Connection& connection, Begin mode = Begin::deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits. On failure the transaction stays open and is rolled back when
  // this object ends.
  Result<void> commit();
  // Rolls back now rather than at the end of the scope.
  Result<void> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // nullptr once committed or rolled back
};

}  // namespace support::db
