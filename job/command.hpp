#pragma once
// The description of a child to start: program, arguments, environment,
// working directory, standard streams and what happens when its handle is
// dropped. Built by the caller, consumed by `job::spawn`.

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace job {

// Where one standard stream of the child goes.
enum class Stdio {
  inherit,  // the daemon's own stream
  null,     // /dev/null
  piped,    // a pipe whose other end the `Child` hands out
};

// Whether dropping the `Child` handle kills the child (and so its group).
enum class KillOnDrop { yes, no };

// Whether the child's group ends with the daemon. `kill`: the direct child
// gets SIGKILL as soon as the daemon dies (PR_SET_PDEATHSIG; the child is
// forked on a thread that lives as long as the daemon, since the kernel ties
// the signal to the forking thread), and its group is written in the agent
// group record (see `track_agent_groups`), so that the next start ends the
// descendants the kernel's signal does not reach.
enum class OnParentDeath { keep_running, kill };

class Command {
 public:
  // `program` is a path when it contains a slash, else a name looked up in
  // PATH (the command's own PATH when it sets one, else the daemon's); either
  // way it is resolved in the daemon, before the child changes directory
  // (see `find_program`).
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(std::initializer_list<std::string> values);
  Command& args(const std::vector<std::string>& values);

  // Sets a variable for the child; a later call with the same name wins.
  Command& env(std::string name, std::string value);
  // Removes a variable from what the child inherits.
  Command& env_remove(std::string name);
  // Starts the child from an empty environment plus what `env` sets.
  Command& env_clear();

  // Runs the child in `dir`. A relative program path is still taken from the
  // daemon's working directory, not from `dir`.
  Command& current_dir(std::filesystem::path dir);

  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);

  Command& kill_on_drop(KillOnDrop value);
  Command& on_parent_death(OnParentDeath value);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& working_dir() const { return dir_; }
  Stdio stdin_mode() const { return stdio_[0]; }
  Stdio stdout_mode() const { return stdio_[1]; }
  Stdio stderr_mode() const { return stdio_[2]; }
  KillOnDrop kill_on_drop() const { return kill_on_drop_; }
  OnParentDeath on_parent_death() const { return on_parent_death_; }
  // The variables set (a value) or removed (none) on top of the base.
  const std::map<std::string, std::optional<std::string>>& env_changes() const {
    return env_changes_;
  }

  // The child's environment as "NAME=value" entries: `inherited` (a
  // null-terminated array like `environ`) unless cleared, then the changes.
  std::vector<std::string> environment(const char* const* inherited) const;

  // The PATH value the program is looked up in: the command's own PATH when
  // it sets one, else `inherited_path` (the daemon's; may be null, and then
  // so is the result).
  const char* search_path(const char* inherited_path) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  bool env_cleared_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt: removed
  std::optional<std::filesystem::path> dir_;
  Stdio stdio_[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
  KillOnDrop kill_on_drop_ = KillOnDrop::yes;
  OnParentDeath on_parent_death_ = OnParentDeath::keep_running;
};

}  // namespace job
