#pragma once
// A `FileSync` that syncs nothing and records what it was asked to sync, with
// what the disk held at that moment, so a test can check the order of writes,
// syncs and renames.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/file_sync.hpp"

namespace support::testing {

class RecordingSync final : public FileSync {
 public:
  struct Synced {
    enum class Kind { data, directory };
    Kind kind;
    std::filesystem::path path;      // the file's name at the time, or the directory
    std::string content;             // data: what the file held
    std::set<std::string> entries;   // directory: the names in it
  };

  Result<void> data(int fd) const override {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), code);
    std::ifstream in(path, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::lock_guard lock(mutex_);
    synced_.push_back({Synced::Kind::data, path, std::move(content), {}});
    return success();
  }

  Result<void> directory(const std::filesystem::path& dir) const override {
    std::set<std::string> entries;
    std::error_code code;
    for (std::filesystem::directory_iterator it(dir, code), end; !code && it != end;
         it.increment(code)) {
      entries.insert(it->path().filename().string());
    }
    std::lock_guard lock(mutex_);
    synced_.push_back({Synced::Kind::directory, dir, {}, std::move(entries)});
    return success();
  }

  std::vector<Synced> synced() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }

  // The directories synced, in order.
  std::vector<std::filesystem::path> directories() const {
    std::vector<std::filesystem::path> out;
    for (const auto& s : synced()) {
      if (s.kind == Synced::Kind::directory) out.push_back(s.path);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Synced> synced_;
};

}  // namespace support::testing
