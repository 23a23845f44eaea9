/*
 * Tests the state directory: loading and saving config.json, picking the default directory from
 * the environment, and the lock that allows one darezazivuv per directory. Each test gets a fresh
 * temporary root. Config tests write raw bytes and load them; where loading succeeds, they save
 * again and compare the exact text. Lock tests fork children so that one process holds the lock
 * while another tries to take it.
 */
#include "darezazivuv/state.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/read_file.hpp"

namespace {

namespace fs = std::filesystem;
using darezazivuv::state::FileConfig;
using darezazivuv::state::HubConfig;

class StateDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dz-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& path, const std::string& text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(StateDirectory, ConfigReadsKeepsExtrasAndWritesExactBytes) {
  struct Case {
    const char* name;
    const char* file;
    const char* saved;  // the text after a read and a save
  };
  // Saving writes JSON with a two-space indent and a final newline. hub comes first, with url,
  // address and server_name in that order, then the extras sorted by key at every level, while
  // arrays keep their order. A null hub is left out and unknown fields inside hub are dropped. A
  // repeated extra keeps its last value, and hub may be given as an array of three strings in
  // field order.
  const Case cases[] = {
      {"hub null saves as empty", "{\"hub\":null}", "{}\n"},
      {"empty object", " {} ", "{}\n"},
      {"extras sorted after hub, nested objects sorted, arrays kept",
       R"({"zeta":[3,1,{"b":1,"a":2}],"hub":{"url":"https://h","address":"h:4433","server_name":"h","other":1},"alpha":{"y":true,"x":null}})",
       "{\n"
       "  \"hub\": {\n"
       "    \"url\": \"https://h\",\n"
       "    \"address\": \"h:4433\",\n"
       "    \"server_name\": \"h\"\n"
       "  },\n"
       "  \"alpha\": {\n"
       "    \"x\": null,\n"
       "    \"y\": true\n"
       "  },\n"
       "  \"zeta\": [\n"
       "    3,\n"
       "    1,\n"
       "    {\n"
       "      \"a\": 2,\n"
       "      \"b\": 1\n"
       "    }\n"
       "  ]\n"
       "}\n"},
      {"a repeated extra keeps its last value", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}\n"},
      {"hub as an array of three strings", R"({"hub":["u","a","s"]})",
       "{\n  \"hub\": {\n    \"url\": \"u\",\n    \"address\": \"a\",\n    \"server_name\": \"s\"\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(root_ / "config.json", c.file);
    auto loaded = darezazivuv::state::load_config(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
    ASSERT_TRUE(darezazivuv::state::save_config(root_, loaded.value()).has_value());
    EXPECT_EQ(support::read_text_file(root_ / "config.json").value(), c.saved);
    // Saving leaves no config.json.tmp behind.
    EXPECT_FALSE(fs::exists(root_ / "config.json.tmp"));
  }
}

TEST_F(StateDirectory, ConfigDecodeErrorsNameTheFileAndTheFault) {
  struct Case {
    const char* name;
    const char* file;
    const char* cause;
  };
  // Each error chain has two links: the message names the file, and the cause gives the fault with
  // its line and column.
  const Case cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"an array", "[]", "invalid type: sequence, expected struct FileConfig at line 1 column 1"},
      {"hub without server_name", R"({"hub":{"url":"u","address":"a"}})",
       "missing field `server_name` at line 1 column 8"},
      {"hub twice", R"({"hub":null,"hub":null})", "duplicate field `hub` at line 1 column 19"},
      {"hub field null", R"({"hub":{"url":null,"address":"a","server_name":"s"}})",
       "invalid type: null, expected a string at line 1 column 15"},
      {"hub array too short", R"({"hub":["u","a"]})",
       "invalid length 2, expected struct HubConfig with 3 elements at line 1 column 8"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
  };
  const std::string path = (root_ / "config.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(root_ / "config.json", c.file);
    auto loaded = darezazivuv::state::load_config(root_);
    ASSERT_FALSE(loaded.has_value());
    ASSERT_EQ(loaded.error().chain().size(), 2u) << loaded.error().full();
    EXPECT_EQ(loaded.error().message(), "invalid config " + path);
    EXPECT_EQ(loaded.error().chain()[1], c.cause);
  }
}

TEST_F(StateDirectory, MissingConfigIsEmptyAndCreatesNothingAndADirectoryFails) {
  const fs::path absent = root_ / "not" / "there";
  // A missing directory reads as an empty config, and reading it creates no directory.
  auto loaded = darezazivuv::state::load_config(absent);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded.value() == FileConfig{});
  EXPECT_FALSE(fs::exists(root_ / "not"));

  // A directory at the config path is a read error, not an empty config.
  fs::create_directory(root_ / "config.json");
  auto directory = darezazivuv::state::load_config(root_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "failed to read " + (root_ / "config.json").string());
}

TEST_F(StateDirectory, SavedHubReadsBackAndTheDirectoryIsPrivate) {
  const fs::path dir = root_ / "a" / "fernhollow";
  FileConfig config;
  config.hub = HubConfig{"https://hub.example", "hub.example:4433", "tunnel.hub.example"};
  // save_config creates the missing parents, here a and fernhollow.
  ASSERT_TRUE(darezazivuv::state::save_config(dir, config).has_value());
  EXPECT_TRUE(darezazivuv::state::load_config(dir).value() == config);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // Only the owner may read, write or enter the state directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StateDirectory, DefaultDirectoryFollowsXdgThenHome) {
  struct Case {
    const char* name;
    const char* xdg;   // null: unset
    const char* home;  // null: unset
    const char* want;  // null: the error
  };
  // XDG_DATA_HOME counts only when it is absolute; otherwise HOME/.local/share is used, and
  // fernhollow is appended to either. An empty HOME counts as unset.
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", "/data", "/home/u", "/data/fernhollow"},
      {"relative XDG_DATA_HOME is ignored", "data", "/home/u", "/home/u/.local/share/fernhollow"},
      {"empty XDG_DATA_HOME", "", "/home/u", "/home/u/.local/share/fernhollow"},
      {"only HOME", nullptr, "/home/u", "/home/u/.local/share/fernhollow"},
      {"neither", nullptr, nullptr, nullptr},
      {"empty HOME", "rel", "", nullptr},
  };
  // The real values are saved before the loop and restored after it, because setenv changes the
  // whole test process.
  const auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto put = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  const auto saved_xdg = keep("XDG_DATA_HOME");
  const auto saved_home = keep("HOME");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    put("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    auto dir = darezazivuv::state::default_state_directory();
    if (c.want == nullptr) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), "neither XDG_DATA_HOME nor HOME is set; pass --state-directory");
    } else {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir.value(), c.want);
    }
  }
  put("XDG_DATA_HOME", saved_xdg);
  put("HOME", saved_home);
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  // _exit skips the child's atexit handlers and the stream flushes it copied from the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for example one killed by a signal, reports 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(StateDirectory, LockRefusesASecondHolderAndIsFreeAfterACrash) {
  const fs::path dir = root_ / "nested" / "state";
  // A daemon that died holding the lock left its id behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  // The child keeps the lock held by pausing until the parent kills it. The pipe byte tells the
  // parent whether the acquire succeeded.
  if (holder == 0) {
    auto lock = darezazivuv::state::acquire_lock(dir);
    const char byte = lock ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  // The refusal names the holder's pid, read from the lock file.
  auto busy = darezazivuv::state::acquire_lock(dir);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().full(),
            "darezazivuv is already running on " + dir.string() + " (pid " + std::to_string(holder) + ")");

  // The pid text is trimmed; any text is shown as it stands.
  write(dir / "darezazivuv.lock", " 12345\n");
  // Rewriting the file while the child still holds the lock changes only the text shown. The pid
  // is trimmed of the space and the newline, and an empty file gives no pid part.
  EXPECT_EQ(darezazivuv::state::acquire_lock(dir).error().message(),
            "darezazivuv is already running on " + dir.string() + " (pid 12345)");
  write(dir / "darezazivuv.lock", "");
  EXPECT_EQ(darezazivuv::state::acquire_lock(dir).error().message(),
            "darezazivuv is already running on " + dir.string());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Once the holder is dead the lock is free again, whatever stale text the file holds, and taking
  // it replaces that text with this process's pid.
  write(dir / "darezazivuv.lock", "99999999 old text");
  auto taken = darezazivuv::state::acquire_lock(dir);
  ASSERT_TRUE(taken.has_value()) << taken.error().full();
  EXPECT_EQ(support::read_text_file(dir / "darezazivuv.lock").value(), std::to_string(::getpid()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(StateDirectory, ALockedDescriptorDoesNotReachAChild) {
  auto lock = darezazivuv::state::acquire_lock(root_);
  ASSERT_TRUE(lock.has_value());
  // get() gives the lock's descriptor number. The shell test exits 0 only when that number is not
  // open after exec, so the descriptor must be closed on exec.
  const std::string fd = std::to_string(lock.value().get());
  // The program a daemon starts must not hold the lock file open.
  const int status = in_child([&] {
    ::execl("/bin/sh", "sh", "-c", ("test ! -e /proc/self/fd/" + fd).c_str(), nullptr);
    // Reached only if execl fails, which gives a non-zero status.
    return 127;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
