/*
 * Keeps the daemon's status record in memory and mirrors it to a JSON file. `create` fills in the
 * record and writes it once, `set_hub_connected` changes the hub part and rewrites it, and
 * `release` deletes the file and stops all later writes. Each write renders the whole record under
 * `mutex_` and hands it to `replace_file` with a sync policy that does nothing.
 */
#include "darezazivuv/status.hpp"

#include <unistd.h>

#include <cstdio>

#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/time_text.hpp"
#include "support/version.hpp"
#include "support/write_file.hpp"

namespace darezazivuv {
namespace {

constinit support::log::Logger kStatusLog("darezazivuv::status");

// The status file is rewritten often and matters only while the daemon runs,
// so it is not forced to disk.
class StatusNoSync final : public support::FileSync {
 public:
  support::Result<void> data(int) const override { return support::success(); }
  support::Result<void> directory(const std::filesystem::path&) const override {
    return support::success();
  }
};

const StatusNoSync kStatusNoSync;

}  // namespace

// The process id is read once here, so every rewrite reports the same pid.
StatusFile::StatusFile(std::filesystem::path path, const support::Clock& clock)
    : path_(std::move(path)), clock_(clock), pid_(static_cast<std::uint32_t>(::getpid())) {}

std::shared_ptr<StatusFile> StatusFile::create(std::filesystem::path path,
                                               std::optional<std::string> listen,
                                               std::optional<std::string> hub_address,
                                               const support::Clock& clock) {
  // Plain `new` because the constructor is private, which `std::make_shared` cannot reach.
  std::shared_ptr<StatusFile> file(new StatusFile(std::move(path), clock));
  // The `_locked` helpers expect `mutex_` to be held, even though no other thread can see the
  // object yet.
  std::lock_guard lock(file->mutex_);
  file->listen_ = std::move(listen);
  if (hub_address) {
    file->hub_ = Hub{std::move(*hub_address), false, support::format_rfc3339(clock.now_system())};
  }
  file->write_locked();
  return file;
}

// The file is also deleted when the last owner drops the keeper without calling `release`.
StatusFile::~StatusFile() { release(); }

void StatusFile::set_hub_connected(bool connected) {
  std::lock_guard lock(mutex_);
  // A repeated report of the same state writes nothing, so `since` keeps the time of the last real
  // change.
  if (released_ || !hub_ || hub_->connected == connected) return;
  hub_->connected = connected;
  hub_->since = support::format_rfc3339(clock_.now_system());
  write_locked();
}

void StatusFile::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  // Set before the removal, so later reports stay silent even if the file is already gone.
  released_ = true;
  std::remove(path_.c_str());
}

std::string StatusFile::render() const {
  std::lock_guard lock(mutex_);
  return render_locked();
}

std::string StatusFile::render_locked() const {
  // Fixed key order: pid, version, listen, hub.
  std::string out = "{\n  \"pid\": ";
  support::json::append_unsigned(out, pid_);
  out += ",\n  \"version\": ";
  support::json::append_string(out, support::kDaemonVersion);
  out += ",\n  \"listen\": ";
  if (listen_) {
    support::json::append_string(out, *listen_);
  } else {
    out += "null";
  }
  out += ",\n  \"hub\": ";
  if (hub_) {
    out += "{\n    \"address\": ";
    support::json::append_string(out, hub_->address);
    out += ",\n    \"connected\": ";
    out += hub_->connected ? "true" : "false";
    out += ",\n    \"since\": ";
    support::json::append_string(out, hub_->since);
    out += "\n  }";
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

void StatusFile::write_locked() {
  auto written = support::replace_file(path_, render_locked(), kStatusNoSync);
  if (!written) {
    const std::string path = path_.string();
    kStatusLog.warn("failed to write the status file", {{"err", written.error()}, {"path", path}});
  }
}

}  // namespace darezazivuv
