#pragma once
// The per-connection cache of prepared statements, keyed by SQL text.
// Internal to the database layer: `Connection::prepare` is its only user.
//
// The fixed statements of the stores run on the path of every agent message,
// so each is compiled once per connection and then reused. An entry that is
// in use (a live `Statement`) is never handed out twice or evicted; a second
// user of the same text at the same time gets a statement of its own. When
// the cache is full the least recently used free entry is finalized.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace support::db::detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::uint64_t last_used = 0;
  bool in_use = false;
};

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The free cached statement for `sql`, now marked in use; nullptr when the
  // text is not cached or its statement is in use.
  CachedStatement* checkout(std::string_view sql);

  // Caches `stmt` under `sql`, marked in use, evicting the least recently used
  // free entry when full. Returns nullptr, leaving `stmt` with the caller,
  // when the text is already cached or nothing can be evicted.
  CachedStatement* insert(std::string_view sql, sqlite3_stmt* stmt);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  bool evict_one();

  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, CachedStatement, Hash, std::equal_to<>> entries_;
};

}  // namespace support::db::detail
