// A stand-in for `claude` or `codex app-server` that follows a script.
//
//   fake_agent <script.json> <record.jsonl> [the agent's own arguments…]
//
// Tests do not run it directly: `scripted_agent.hpp` writes a small wrapper
// that passes the two paths, so the harness starts it like the real program.
// It first records its arguments (after the two paths), its environment and
// its working directory, then runs the script's steps in order. Every line it
// reads from standard input is recorded as it arrives. Records are flushed one
// line at a time, so a test can read them while the program still runs.
//
// Steps (one JSON object each, in the array "steps"):
//   {"read": N}                read N lines (recorded), default 1
//   {"read_until": {…}}        read lines until one has every given member
//                              with the given value (compared at the top level)
//   {"write": value}           write `value` as one line; the strings "$id" and
//                              "$request_id" anywhere in it become the "id" and
//                              the "request_id" (also under "request"…) of the
//                              last line read; "$id:<method>" becomes the "id"
//                              of the last line read whose "method" was <method>
//   {"write_raw": "text"}      write the text and a newline as they are
//   {"record_file": "path"}    record the file's content now ({"file": path,
//                              "content": text, or null when it cannot be read)
//   {"sleep_ms": N}            wait
//   {"exit": N}                exit with status N at once
//   {"close_stdin": true}      close standard input (recorded as "closed_stdin"),
//                              so that the harness's next write fails
//   {"ignore_eof": true}       at the end of the script keep running after
//                              standard input ends, until killed
// At the end of the script the program reads (and records) standard input to
// its end, then exits with status 0, unless "ignore_eof" was given.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;

std::ofstream g_record;
json g_last = json::object();
json g_ids_by_method = json::object();  // method → id of its last line

void record(const json& entry) {
  g_record << entry.dump() << '\n';
  g_record.flush();
}

bool read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    record({{"eof", true}});
    return false;
  }
  record({{"stdin", line}});
  g_last = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (g_last.is_discarded()) g_last = json::object();
  if (auto method = g_last.find("method"); method != g_last.end() && method->is_string()) {
    g_ids_by_method[method->get<std::string>()] = g_last.value("id", json());
  }
  return true;
}

bool matches(const json& line, const json& pattern) {
  if (!line.is_object()) return false;
  for (const auto& [key, value] : pattern.items()) {
    auto it = line.find(key);
    if (it == line.end() || *it != value) return false;
  }
  return true;
}

json last_member(const char* name) {
  if (auto it = g_last.find(name); it != g_last.end()) return *it;
  if (auto request = g_last.find("request"); request != g_last.end() && request->is_object()) {
    if (auto it = request->find(name); it != request->end()) return *it;
  }
  return nullptr;
}

json substitute(const json& value) {
  if (value.is_string()) {
    if (value == "$id") return last_member("id");
    if (value == "$request_id") return last_member("request_id");
    const auto& text = value.get_ref<const std::string&>();
    if (text.rfind("$id:", 0) == 0) return g_ids_by_method.value(text.substr(4), json());
    return value;
  }
  if (value.is_object() || value.is_array()) {
    json out = value;
    for (auto& item : out) item = substitute(item);
    return out;
  }
  return value;
}

void write_line(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fake_agent <script.json> <record.jsonl> [args…]\n";
    return 2;
  }
  g_record.open(argv[2], std::ios::app);
  json args = json::array();
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string pair = *e;
    auto eq = pair.find('=');
    if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  char cwd[4096];
  record({{"argv", args},
          {"env", env},
          {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
          {"pid", ::getpid()}});

  std::ifstream script_file(argv[1]);
  json script = json::parse(script_file, nullptr, /*allow_exceptions=*/false);
  if (script.is_discarded()) {
    std::cerr << "fake_agent: the script is not JSON\n";
    return 2;
  }
  bool ignore_eof = false;
  for (const auto& step : script.value("steps", json::array())) {
    if (auto it = step.find("read"); it != step.end()) {
      for (int n = it->is_number() ? it->get<int>() : 1; n > 0; --n) {
        if (!read_line()) return 0;
      }
    } else if (auto it = step.find("read_until"); it != step.end()) {
      do {
        if (!read_line()) return 0;
      } while (!matches(g_last, *it));
    } else if (auto it = step.find("write"); it != step.end()) {
      write_line(substitute(*it).dump());
    } else if (auto it = step.find("write_raw"); it != step.end()) {
      write_line(it->get<std::string>());
    } else if (auto it = step.find("record_file"); it != step.end()) {
      const auto path = it->get<std::string>();
      std::ifstream file(path);
      json content = nullptr;
      if (file) content = std::string(std::istreambuf_iterator<char>(file), {});
      record({{"file", path}, {"content", content}});
    } else if (auto it = step.find("sleep_ms"); it != step.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int>()));
    } else if (auto it = step.find("exit"); it != step.end()) {
      return it->get<int>();
    } else if (step.contains("close_stdin")) {
      ::close(0);
      record({{"closed_stdin", true}});
      std::cin.setstate(std::ios::eofbit);
    } else if (step.contains("ignore_eof")) {
      ignore_eof = true;
    }
  }
  while (read_line()) {
  }
  while (ignore_eof) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
