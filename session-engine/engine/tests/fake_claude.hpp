#pragma once
// A fake claude program for the model catalogue: a small shell script that
// records each run's arguments, answers `--version` as told, and answers the
// `list_models` request it reads.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace engine_test {

// Writes the program `claude` in `dir`: `version` is the shell run for
// `--version`, `answer` the shell that answers the request, in which `$id`
// stands for the request's id.
class FakeClaude {
 public:
  FakeClaude(const std::filesystem::path& dir, const std::string& version, const std::string& answer)
      : program_(dir / "claude"), calls_(dir / "calls") {
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "echo \"$*\" >> '" << calls_.string() << "'\n"
                            << "if [ \"$1\" = --version ]; then " << version << "; fi\n"
                            << "IFS= read -r line\n"
                            << "id=$(printf '%s\\n' \"$line\" | sed -n "
                               "'s/.*\"request_id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
                            << answer << "\n"
                            << "exec cat >/dev/null\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const { return program_; }

  // Each run's arguments, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream file(calls_);
    for (std::string line; std::getline(file, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path calls_;
};

// The shell that answers `list_models` with `models` as the raw catalogue.
inline std::string answer_with(const nlohmann::json& models) {
  return "printf '%s\\n' \"{\\\"type\\\":\\\"control_response\\\",\\\"response\\\":{\\\"subtype\\\":"
         "\\\"success\\\",\\\"request_id\\\":\\\"$id\\\",\\\"response\\\":{\\\"models\\\":" +
         [&] {
           std::string text = models.dump();
           std::string escaped;
           for (char c : text) {
             if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
             escaped += c;
           }
           return escaped;
         }() +
         "}}}\"";
}

}  // namespace engine_test
