#pragma once
// `status.json`: tells programs outside the daemon that it runs, its version,
// its local address and whether its hub link is up.
//
// The record is rewritten whole (through `status.json.tmp`) at every change,
// under the keeper's mutex, so readers see one complete record or the next.
// A write failure is logged and changes nothing else: the record in memory
// keeps its new values for the next write.
//
// The keeper is shared with the hub link, whose connection reports may come
// after start-up is done with it. So start-up releases it explicitly, before
// it closes the instance lock: the file is deleted then, and every later
// report is ignored, so a late report cannot write over the next daemon's
// fresh `status.json`.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace darezazivuv {

class StatusFile {
 public:
  // Builds the record (this process's id, the version, `listen`, and with a
  // `hub_address` a hub that is not connected since now), writes it, and
  // returns the keeper. Never fails.
  static std::shared_ptr<StatusFile> create(std::filesystem::path path,
                                            std::optional<std::string> listen,
                                            std::optional<std::string> hub_address,
                                            const support::Clock& clock = support::real_clock());

  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;
  ~StatusFile();

  // Records the hub connection's state and rewrites the file when it changed
  // (`since` becomes now); does nothing without a hub or once released.
  void set_hub_connected(bool connected);

  // Deletes the file; from now on nothing is written. Idempotent.
  void release();

  // The file's text for the current record: pretty-printed, no final line feed.
  std::string render() const;

 private:
  StatusFile(std::filesystem::path path, const support::Clock& clock);
  void write_locked();
  std::string render_locked() const;

  const std::filesystem::path path_;
  const support::Clock& clock_;
  mutable std::mutex mutex_;
  std::uint32_t pid_ = 0;
  std::optional<std::string> listen_;
  struct Hub {
    std::string address;
    bool connected = false;
    std::string since;
  };
  std::optional<Hub> hub_;
  bool released_ = false;
};

}  // namespace darezazivuv
