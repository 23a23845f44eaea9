/*
 * Keeps a file of agent process groups so a later run can kill what an earlier one left behind.
 * Its first line is the boot id, each further line a group id and its leader's start time from
 * /proc. track_agent_groups first ends the groups listed in a file from this boot, then rewrites
 * it empty; record_group and forget_group then rewrite the whole file on each change, all under
 * the mutex of one process-wide Record, and do nothing until tracking has started.
 */
#include "job/group_record.hpp"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "support/log.hpp"
#include "support/read_file.hpp"
#include "support/write_file.hpp"

namespace job {

namespace {

constinit support::log::Logger kGroupRecordLog("job::group_record");

struct Member {
  pid_t group = 0;
  char state = '?';
  unsigned long long start = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may hold spaces
// and parentheses itself: state is field 3, the group 5, the start time 22.
std::optional<Member> read_member(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The command name may itself contain ')', so the last one marks its end; what follows starts at
  // field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  Member member;
  long skip = 0;
  fields >> member.state >> skip >> member.group;
  // Fields 6 to 21 are skipped; field 4, the parent id, already went into skip. The start time is
  // in clock ticks since boot.
  for (int field = 6; field < 22; ++field) fields >> skip;
  fields >> member.start;
  if (!fields) return std::nullopt;
  return member;
}

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Signals the members of group `group` that started no earlier than its
// recorded leader, unless the leader's id now names another process.
std::size_t end_group(pid_t group, unsigned long long leader_start) {
  // A live leader with another start time means the pid was reused; a missing leader still allows
  // the scan, since members may outlive it.
  if (auto leader = read_member(group); leader && leader->start != leader_start) {
    kGroupRecordLog.debug("recorded agent group id now names another process",
                          {{"pgid", group}});
    return 0;
  }
  std::size_t signalled = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (auto* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
    auto member = read_member(pid);
    // Processes older than the recorded leader cannot be in its group, which keeps a reused group
    // id safe; zombies are skipped, as a signal does nothing to them.
    if (!member || member->group != group || member->start < leader_start) continue;
    if (member->state == 'Z' || member->state == 'X') continue;
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

class Record {
 public:
  support::Result<std::size_t> take_over(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    std::size_t signalled = 0;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      TRY(auto text, support::read_text_file(file).context("failed to read the agent group record"));
      std::istringstream in(text);
      std::string recorded_boot;
      std::getline(in, recorded_boot);
      // Pids and start times mean something only within one boot, so a record from an earlier boot
      // is ignored.
      if (recorded_boot == boot_id()) {
        long long group = 0;
        unsigned long long start = 0;
        // Reading stops at the first line that does not parse.
        while (in >> group >> start) {
          const auto n = end_group(static_cast<pid_t>(group), start);
          if (n > 0) {
            kGroupRecordLog.warn("ended an agent process group left by an earlier run",
                                 {{"pgid", group}, {"processes", n}});
          }
          signalled += n;
        }
      }
    }
    // The record restarts empty whatever was ended and is written at once, so the file reflects
    // this run.
    file_ = file;
    groups_.clear();
    TRY(save());
    return signalled;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    file_.reset();
    groups_.clear();
  }

  bool add(pid_t leader) {
    std::lock_guard lock(mutex_);
    if (!file_) return false;
    // The start time lets a later run detect pid reuse; a failed save is logged, yet the group
    // still counts as recorded.
    groups_[leader] = detail::process_start_time(leader);
    if (auto saved = save(); !saved) {
      kGroupRecordLog.warn("failed to record an agent process group",
                           {{"pgid", leader}, {"err", saved.error()}});
    }
    return true;
  }

  void remove(pid_t leader) {
    std::lock_guard lock(mutex_);
    if (!file_ || groups_.erase(leader) == 0) return;
    if (auto saved = save(); !saved) {
      kGroupRecordLog.warn("failed to update the agent group record",
                           {{"pgid", leader}, {"err", saved.error()}});
    }
  }

 private:
  support::Result<void> save() {
    std::string text = boot_id() + "\n";
    for (const auto& [group, start] : groups_) {
      text += std::to_string(group) + " " + std::to_string(start) + "\n";
    }
    return support::replace_file(*file_, text).context("failed to write the agent group record");
  }

  std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::map<pid_t, unsigned long long> groups_;
};

Record& record() {
  static Record* instance = new Record();  // outlives children reaped during exit
  return *instance;
}

}  // namespace

support::Result<std::size_t> track_agent_groups(const std::filesystem::path& file) {
  return record().take_over(file);
}

void stop_tracking_agent_groups() { record().stop(); }

namespace detail {

// Gives 0 when the process is gone or its stat cannot be read.
unsigned long long process_start_time(pid_t pid) {
  auto member = read_member(pid);
  return member ? member->start : 0;
}

bool record_group(pid_t leader) { return record().add(leader); }

void forget_group(pid_t leader) { record().remove(leader); }

}  // namespace detail

}  // namespace job
