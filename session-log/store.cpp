#include "session-log/store.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <system_error>

namespace session_log {

namespace fs = std::filesystem;
using support::Result;

namespace {

constexpr std::string_view kExtension = ".db";

support::Error fs_error(const std::error_code& code, std::string what) {
  return support::Error(code.message()).context(std::move(what));
}

// The id that a directory entry's name stands for, by the listing's rules.
std::optional<support::Uuid> id_of_entry(const fs::path& name_path) {
  const std::string name = name_path.string();
  if (!support::is_valid_utf8(name) || name.size() < 3 || !name.ends_with(kExtension)) {
    return std::nullopt;
  }
  auto id =
      support::Uuid::parse_any(std::string_view(name).substr(0, name.size() - kExtension.size()));
  if (!id) return std::nullopt;
  return id.value();
}

}  // namespace

Result<fs::path> SessionStore::db_path(const support::Uuid& session_id) const {
  fs::path canonical = root_ / (session_id.to_string() + std::string(kExtension));
  std::error_code code;
  const auto status = fs::symlink_status(canonical, code);
  if (fs::exists(status)) return canonical;
  if (status.type() != fs::file_type::not_found) {
    return support::failure(fs_error(code, "cannot read the session store"));
  }
  // The listing accepts the id in other text forms, so such a file is this
  // session's database; creating the canonical name beside it would hide
  // the existing log behind an empty one. Of several, the first name in
  // byte order is taken, so every caller finds the same one.
  fs::directory_iterator entries(root_, code);
  if (code == std::errc::no_such_file_or_directory) return canonical;
  std::optional<fs::path> existing;
  for (; !code && entries != fs::directory_iterator(); entries.increment(code)) {
    const fs::path name = entries->path().filename();
    if (id_of_entry(name) == session_id && (!existing || name < *existing)) existing = name;
  }
  if (code) return support::failure(fs_error(code, "cannot read the session store"));
  return existing ? root_ / *existing : canonical;
}

fs::path SessionStore::blobs_dir() const { return root_ / "blobs"; }

fs::path SessionStore::uploads_dir(const support::Uuid& session_id) const {
  return root_ / "uploads" / session_id.to_string();
}

Result<std::vector<support::Uuid>> SessionStore::list_sessions() const {
  std::error_code code;
  fs::directory_iterator entries(root_, code);
  if (code == std::errc::no_such_file_or_directory) return std::vector<support::Uuid>{};
  if (code) return support::failure(fs_error(code, "cannot list the session store"));
  std::vector<support::Uuid> ids;
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    if (auto id = id_of_entry(entries->path().filename())) ids.push_back(*id);
    // `increment` reports through `code`, checked at the top of the next round.
    if (code) break;
  }
  if (code) return support::failure(fs_error(code, "cannot read the session store"));
  return ids;
}

Result<std::shared_ptr<SessionLog>> SessionStore::open(const support::Uuid& session_id) const {
  TRY(support::create_directories_durably(root_, *sync_, support::NewFolders::owner_only)
          .context("failed to create session store root"));
  TRY(const fs::path path,
      db_path(session_id).context("failed to open session " + session_id.to_string()));
  std::error_code code;
  const bool creating = fs::symlink_status(path, code).type() == fs::file_type::not_found;
  TRY(auto log, store::connect_and_migrate(session_id, path, *clock_));
  // The database file's own name lives in the root, which nothing else syncs.
  if (creating) {
    TRY(sync_->directory(root_).context("failed to sync session store root"));
  }
  return log;
}

}  // namespace session_log
