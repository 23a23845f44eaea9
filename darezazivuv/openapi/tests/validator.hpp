#pragma once
// Runs the installed OpenAPI validator (`openapi-spec-validator`, from
// Python) on a document text. The machine comes with it; a missing validator
// fails the test that asks for it rather than skipping it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace openapi_test {

// The validator's path: on PATH, else in the user's pyenv shims.
inline std::optional<std::filesystem::path> find_validator() {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t end = rest.find(':');
      folders.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / ".pyenv/shims");
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / "openapi-spec-validator";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct Verdict {
  int exit_status = -1;
  std::string output;
};

// The validator's verdict on `document` under the OpenAPI 3.1 schema.
inline Verdict validate(const std::filesystem::path& validator, const std::string& document,
                        const std::string& label) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("dz-openapi-" + label + "-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << document;
  Verdict verdict;
  const std::string command =
      "'" + validator.string() + "' --schema 3.1 '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return verdict;
  std::array<char, 4096> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
    verdict.output.append(chunk.data(), n);
  }
  const int status = ::pclose(pipe);
  verdict.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(file);
  return verdict;
}

// `text` with its one occurrence of `from` replaced by `to`; fails the test
// when `from` is not there exactly once.
inline std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return text;
  text.replace(at, from.size(), to);
  return text;
}

// Checks that `document` passes the validator, and that two broken copies of
// it do not: one without the `Agent` component its parameters refer to, and
// one declaring a path parameter not required.
inline void expect_valid_and_broken_copies_refused(const std::string& document) {
  const auto validator = find_validator();
  ASSERT_TRUE(validator) << "openapi-spec-validator is not installed (on PATH or in "
                            "~/.pyenv/shims); it comes with the machine's Python";
  const Verdict whole = validate(*validator, document, "whole");
  EXPECT_EQ(whole.exit_status, 0) << whole.output;

  struct Broken {
    const char* name;
    std::string text;
  };
  const Broken broken[] = {
      {"without the Agent component",
       replaced_once(document, R"("Agent":{"type":"string","enum":["claude","codex"]},)", "")},
      {"a path parameter not required",
       replaced_once(document, R"("in":"path","description":"Session id","required":true)",
                     R"("in":"path","description":"Session id","required":false)")},
  };
  for (const Broken& copy : broken) {
    SCOPED_TRACE(copy.name);
    const Verdict verdict = validate(*validator, copy.text, "broken");
    EXPECT_NE(verdict.exit_status, 0) << verdict.output;
    EXPECT_NE(verdict.exit_status, -1) << "the validator did not run";
  }
}

}  // namespace openapi_test
