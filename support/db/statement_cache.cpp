#include "support/db/statement_cache.hpp"

#include <sqlite3.h>

namespace support::db::detail {

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
}

CachedStatement* StatementCache::checkout(std::string_view sql) {
  auto found = entries_.find(sql);
  if (found == entries_.end() || found->second.in_use) return nullptr;
  found->second.in_use = true;
  found->second.last_used = ++clock_;
  return &found->second;
}

CachedStatement* StatementCache::insert(std::string_view sql, sqlite3_stmt* stmt) {
  if (capacity_ == 0 || entries_.find(sql) != entries_.end()) return nullptr;
  if (entries_.size() >= capacity_ && !evict_one()) return nullptr;
  auto [it, inserted] = entries_.emplace(std::string(sql), CachedStatement{stmt, ++clock_, true});
  return &it->second;
}

// Linear in the cache size, but it runs only when a new text arrives at a full
// cache, which the fixed statement sets of the stores never cause.
bool StatementCache::evict_one() {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.in_use) continue;
    if (victim == entries_.end() || it->second.last_used < victim->second.last_used) victim = it;
  }
  if (victim == entries_.end()) return false;
  sqlite3_finalize(victim->second.stmt);
  entries_.erase(victim);
  return true;
}

}  // namespace support::db::detail
