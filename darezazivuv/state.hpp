#pragma once
// The state directory: where it is, the saved configuration `config.json`,
// and the single-instance lock `darezazivuv.lock`.
//
// The directory holds the device key, the certificates and every session's
// log, so whoever creates it first creates it readable by this user alone
// (0700); missing parents get the usual mode. An existing directory's mode is
// left as it is.

#include <filesystem>
#include <optional>
#include <string>

#include "job/unique_fd.hpp"
#include "support/error.hpp"
#include "support/json/free_value.hpp"
#include "support/json/record.hpp"

namespace darezazivuv::state {

// The saved hub: written by enrolment, read at start-up for the default hub
// address and server name.
struct HubConfig {
  std::string url;  // the base URL enrolled with, no trailing '/'
  std::string address;
  std::string server_name;

  friend bool operator==(const HubConfig&, const HubConfig&) = default;
};

// `config.json`: the hub, and every other member kept as read (sorted by
// key) so that a rewrite loses nothing this program does not know.
struct FileConfig {
  std::optional<HubConfig> hub;
  support::json::ExtraMembers extra;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// `$XDG_DATA_HOME/fernhollow` when that variable holds an absolute path,
// else `$HOME/.local/share/fernhollow`; fails with "neither XDG_DATA_HOME
// nor HOME is set; pass --state-directory". Creates nothing.
support::Result<std::filesystem::path> default_state_directory();

// Creates `dir` (mode 0700) and its missing parents; "failed to create {dir}".
support::Result<void> create_state_directory(const std::filesystem::path& dir);

// Reads `config.json` in `dir`; a missing file is the empty configuration.
// Fails with "failed to read {path}" or "invalid config {path}" over the
// cause (the JSON error with its line and column).
support::Result<FileConfig> load_config(const std::filesystem::path& dir);

// The text of `config.json`: two blanks of indentation, `hub` first with its
// keys in order, then the other members by key, a line feed at the end;
// "{}\n" when there is nothing.
std::string render_config(const FileConfig& config);

// Replaces `config.json` in `dir` through `config.json.tmp`, creating the
// directory first. Fails with "failed to create {dir}" or "failed to write
// {path}" (the temporary or the final one) over the cause.
support::Result<void> save_config(const std::filesystem::path& dir, const FileConfig& config);

// Takes the exclusive lock on `darezazivuv.lock` in `dir` (creating both) and
// writes this process's id into it. The descriptor is close-on-exec, so no
// child keeps a dead daemon's lock. A lock held elsewhere fails with
// "darezazivuv is already running on {dir}" and " (pid {text})" when the
// file holds any text. Closing the returned descriptor releases the lock.
support::Result<job::UniqueFd> acquire_lock(const std::filesystem::path& dir);

}  // namespace darezazivuv::state

template <>
struct support::json::Describe<darezazivuv::state::HubConfig> {
  static constexpr std::string_view name = "HubConfig";
  static constexpr auto fields = std::tuple{
      field("url", &darezazivuv::state::HubConfig::url),
      field("address", &darezazivuv::state::HubConfig::address),
      field("server_name", &darezazivuv::state::HubConfig::server_name),
  };
};

template <>
struct support::json::Describe<darezazivuv::state::FileConfig> {
  static constexpr std::string_view name = "FileConfig";
  static constexpr auto fields = std::tuple{
      field("hub", &darezazivuv::state::FileConfig::hub),
  };
  static constexpr auto extra = &darezazivuv::state::FileConfig::extra;
};
