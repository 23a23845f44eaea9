#pragma once
// The catalog: the daemon's one shared database, `catalog.db` in the store
// root. It indexes sessions (settings and titles), projects, the crons that
// sessions reported, uploads and uploads in flight, per-user defaults, cached
// model listings and the answers already given to idempotent requests. Event
// logs live in each session's own database; file bytes in the blob store.
//
// `Catalog` owns the connection pool (WAL, foreign keys on, 5 s busy wait, at
// most 4 connections) and the sending end of the title-change broadcast. It is
// a handle: copies share the pool and the channel. Every operation (the
// `catalog::` functions in the catalog_*.hpp headers) is synchronous and runs
// on the pool, so callers run it on the blocking thread pool.
//
// Stored times are RFC 3339 text in UTC written by `support::format_rfc3339`
// (offset +00:00, a fraction of 0, 3, 6 or 9 digits); that one shape makes
// text order equal time order, which `ORDER BY updated_at` and `started_at <
// ?1` rely on.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/broadcast.hpp"
#include "support/clock.hpp"
#include "support/db/pool.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace session_log {

// One title that took effect.
struct TitleChange {
  support::Uuid session_id;
  std::string title;

  friend bool operator==(const TitleChange&, const TitleChange&) = default;
};

// A receiver that falls further behind than this loses the oldest changes.
inline constexpr std::size_t kTitleChannelCapacity = 64;

class Catalog {
 public:
  // Opens (creating when missing) the catalog file at `path` and brings its
  // schema up to date. `clock` stamps every stored time and must outlive the
  // catalog.
  static support::Result<Catalog> open(const std::filesystem::path& path,
                                       const support::Clock& clock = support::real_clock());

  support::db::Pool& pool() { return pool_; }
  // The current time as a stored stamp.
  std::string now() const;
  const support::Clock& clock() const { return *clock_; }

  // A new receiver of every title change sent from now on.
  support::BroadcastReceiver<TitleChange> subscribe_titles() const { return titles_.subscribe(); }
  // Sends `change` to the current receivers; dropped when there are none.
  void send_title(TitleChange change) { titles_.send(std::move(change)); }

 private:
  Catalog(support::db::Pool pool, const support::Clock& clock)
      : pool_(std::move(pool)), titles_(kTitleChannelCapacity), clock_(&clock) {}

  support::db::Pool pool_;
  support::BroadcastSender<TitleChange> titles_;
  const support::Clock* clock_;
};

namespace catalog {

// A new receiver of the title-change channel of `catalog`.
inline support::BroadcastReceiver<TitleChange> subscribe_titles(const Catalog& catalog) {
  return catalog.subscribe_titles();
}

}  // namespace catalog
}  // namespace session_log
