/*
 * Records a child's description through chained setters that each store one setting and return
 * *this; environment and search_path later merge the recorded changes with what the daemon
 * inherits.
 */
#include "job/command.hpp"

#include <string_view>

namespace job {

namespace {

// The part before the first '='; an entry without '=' is all name, so "PATH=/bin" gives "PATH" and
// "FOO" gives "FOO".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::initializer_list<std::string> values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_changes_[std::move(name)] = std::nullopt;
  return *this;
}

// Also discards changes made before it, so env calls meant to apply must come after env_clear.
Command& Command::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::stdin_mode(Stdio mode) {
  stdio_[0] = mode;
  return *this;
}

Command& Command::stdout_mode(Stdio mode) {
  stdio_[1] = mode;
  return *this;
}

Command& Command::stderr_mode(Stdio mode) {
  stdio_[2] = mode;
  return *this;
}

Command& Command::kill_on_drop(KillOnDrop value) {
  kill_on_drop_ = value;
  return *this;
}

Command& Command::on_parent_death(OnParentDeath value) {
  on_parent_death_ = value;
  return *this;
}

// Inherited entries whose name the changes set or remove are dropped, then the set values follow
// in name order: inherited {"A=1","B=2"} with changes {A: "9", B: removed} gives {"A=9"}.
std::vector<std::string> Command::environment(const char* const* inherited) const {
  std::vector<std::string> out;
  if (!env_cleared_ && inherited != nullptr) {
    for (auto entry = inherited; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      if (env_changes_.count(std::string(name_of(text))) == 0) out.emplace_back(text);
    }
  }
  for (const auto& [name, value] : env_changes_) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// Only a PATH set with a value counts; the returned pointer points into env_changes_ and stays
// valid while this Command lives unchanged.
const char* Command::search_path(const char* inherited_path) const {
  auto own = env_changes_.find("PATH");
  if (own != env_changes_.end() && own->second) return own->second->c_str();
  return inherited_path;
}

}  // namespace job
