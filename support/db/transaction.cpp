#include "support/db/transaction.hpp"

#include <utility>

#include "support/db/connection.hpp"

namespace support::db {

Result<Transaction> Transaction::begin(Connection& connection, Begin mode) {
  const char* sql = mode == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  TRY(connection.execute(sql).context("failed to begin transaction"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // Nothing to report to at the end of a scope; a failed rollback leaves the
  // connection inside the transaction, and the pool discards such a one.
  if (connection_ != nullptr) (void)rollback();
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return failure("the transaction has already ended");
  auto done = connection_->execute("COMMIT");
  // A failed COMMIT can leave the transaction open (busy) or have ended it
  // (SQLite rolls back by itself after some errors).
  if (!done) {
    if (!connection_->in_transaction()) connection_ = nullptr;
    return failure(std::move(done).assume_error().context("failed to commit transaction"));
  }
  connection_ = nullptr;
  return success();
}

Result<void> Transaction::rollback() {
  if (connection_ == nullptr) return success();
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection->in_transaction()) return success();
  TRY(connection->execute("ROLLBACK").context("failed to roll back transaction"));
  return success();
}

}  // namespace support::db
