#include "session-log/import_group.hpp"

namespace session_log {

using support::Result;

ImportGroup::ImportGroup(SessionLog& log, support::db::PooledConnection connection)
    : log_(log), connection_(std::move(connection)) {}

Result<std::unique_ptr<ImportGroup>> ImportGroup::begin(SessionLog& log) {
  constexpr const char* kWhat = "failed to begin import group";
  TRY(auto connection, log.pool().acquire().context(kWhat));
  if (connection->in_transaction()) return support::failure(std::string(kWhat) + ": one is open already");
  std::unique_ptr<ImportGroup> group(new ImportGroup(log, std::move(connection)));
  TRY(auto transaction,
      support::db::Transaction::begin(*group->connection_, support::db::Begin::immediate).context(kWhat));
  group->transaction_.emplace(std::move(transaction));
  group->pin_.emplace(log.pool().pin(group->connection_));
  return group;
}

ImportGroup::~ImportGroup() {
  pin_.reset();
  transaction_.reset();  // rolls back when not committed
  log_.drop_grouped();
}

Result<void> ImportGroup::commit() {
  pin_.reset();
  TRY(transaction_->commit().context("failed to commit import group"));
  transaction_.reset();
  log_.broadcast_grouped();
  return support::success();
}

}  // namespace session_log
