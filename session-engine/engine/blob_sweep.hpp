#pragma once
// One sweep of the blob store: deletes the blobs that nothing names any more
// (no `uploads` row, no `media` or `user_message` event of any session) and
// the debris of uploads that never finished (staging files no upload in
// flight owns, and in-flight rows with their staging files), once they are
// older than the given age.
//
// Every reference is gathered before anything is deleted, so a session log
// that cannot be read stops the sweep with nothing deleted. Safety against
// writers running meanwhile rests on the age: a blob written or refreshed
// after the references were taken is younger than the cut-off. To close the
// last window, each entry's time is read again just before it is deleted,
// under the blob store's name lock (blob_store.hpp).
//
// Only regular files are swept: a directory or a link in the blob directory
// is neither deleted nor counted. A cut-off that lies before the earliest
// time the clock holds deletes nothing.

#include <cstdint>
#include <functional>
#include <string_view>

#include "support/clock.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"

namespace session_log {
class Catalog;
class SessionStore;
}  // namespace session_log

namespace session_engine::engine {

struct SweepReport {
  std::uint64_t blobs = 0;      // unreferenced blobs found
  std::uint64_t bytes = 0;      // their size, with the orphan staging files'
  std::uint64_t partials = 0;   // orphan staging files and abandoned uploads
  std::uint64_t too_young = 0;  // entries newer than the cut-off
  bool dry_run = false;

  friend bool operator==(const SweepReport&, const SweepReport&) = default;
};

struct SweepSeams {
  // Called with an entry's name after it was chosen for deletion and before
  // its time is read again; for tests that write the blob meanwhile.
  std::function<void(std::string_view name)> before_delete;
  // Called with the entry's name under the blob store's name lock, once its
  // time was read again and found old, just before it is deleted; for tests
  // that name the blob again from another thread at that moment.
  std::function<void(std::string_view name)> under_name_lock;
};

// The sweep, as blocking work. Failures, outermost first: "cannot list blobs
// the catalog refers to", the session store's listing errors, "cannot open
// session {id} while sweeping", "failed to list blobs this log refers to",
// the in-flight listing's, "cannot list the blob store", "cannot read the
// blob store", "cannot delete partial {name}", "cannot delete blob {name}",
// "failed to clear an upload in flight".
support::Result<SweepReport> sweep_blob_store(session_log::Catalog& catalog,
                                              const session_log::SessionStore& store,
                                              support::Duration age, bool dry_run,
                                              const support::Clock& clock = support::real_clock(),
                                              const SweepSeams& seams = {});

}  // namespace session_engine::engine
