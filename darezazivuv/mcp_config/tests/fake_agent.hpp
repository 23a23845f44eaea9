#pragma once
// A stand-in for the claude or codex program: a small shell script that
// logs its arguments, working directory and standard input, one call per
// line group, and then runs the body the test gives it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace mcp_config_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder under the system's temporary one, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mcp-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The script `dir/name`; each call appends to `dir/name.log`
//   argv: [a] [b] ...
//   cwd: /the/dir
//   stdin: (what it read)
// then runs `body` (shell commands; "$@" are the arguments).
inline std::filesystem::path fake_agent(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n"
                   "{ printf 'argv:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo;\n"
                   "  echo \"cwd: $PWD\"; printf 'stdin: '; cat; echo; } >> '" +
                       path.string() + ".log'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string calls(const std::filesystem::path& agent) {
  return read_file(agent.string() + ".log");
}

// Runs `task` to its end on `io`.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.restart();
  io.run();
  if (!out) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  return std::move(*out);
}

}  // namespace mcp_config_test
