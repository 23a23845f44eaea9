#pragma once
// Scripted stand-ins for `claude` and `codex app-server` (see
// fake_agent/fake_agent.cpp for the script's steps): write a script, get a
// program path to start, then read back what the program was given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session-engine/tests/eventually.hpp"

#ifndef DZ_FAKE_AGENT
#error "DZ_FAKE_AGENT must name the fake agent program"
#endif

namespace harness_test {

// What one run of the scripted agent was given.
struct AgentRecord {
  std::vector<std::string> argv;        // the arguments after the program
  nlohmann::json env = nlohmann::json::object();
  std::string cwd;
  int pid = 0;
  std::vector<std::string> stdin_lines;  // in arrival order
  bool saw_eof = false;                  // standard input ended
  // The files a "record_file" step read: path → content (null: unreadable).
  std::map<std::string, nlohmann::json> files;

  // The stdin lines parsed as JSON (a line that is not JSON gives null).
  std::vector<nlohmann::json> stdin_values() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : stdin_lines) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
};

class ScriptedAgent {
 public:
  // Writes `steps` (a JSON array) and a wrapper program into `dir`, under `name`.
  ScriptedAgent(const std::filesystem::path& dir, const std::string& name, nlohmann::json steps)
      : script_(dir / (name + ".script.json")),
        record_(dir / (name + ".record.jsonl")),
        program_(dir / name) {
    std::ofstream(script_) << nlohmann::json{{"steps", std::move(steps)}}.dump();
    std::ofstream(program_) << "#!/bin/sh\nexec '" << DZ_FAKE_AGENT << "' '" << script_.string()
                            << "' '" << record_.string() << "' \"$@\"\n";
    ::chmod(program_.c_str(), 0755);
  }

  // Marks the constructor whose scripts differ from one run to the next.
  struct PerRun {};

  // Run n follows `runs[n]`; every run after the last follows the last. (A
  // restarted agent meets a daemon that already knows its thread or
  // conversation, so it must answer differently.)
  ScriptedAgent(const std::filesystem::path& dir, const std::string& name, PerRun,
                const std::vector<nlohmann::json>& runs)
      : script_(dir / (name + ".script.0.json")),
        record_(dir / (name + ".record.jsonl")),
        program_(dir / name) {
    for (std::size_t n = 0; n < runs.size(); ++n) {
      std::ofstream(dir / (name + ".script." + std::to_string(n) + ".json"))
          << nlohmann::json{{"steps", runs[n]}}.dump();
    }
    const std::string last =
        (dir / (name + ".script." + std::to_string(runs.size() - 1) + ".json")).string();
    const std::string stem = (dir / (name + ".script.")).string();
    // The runs so far are the "argv" records the earlier runs wrote.
    std::ofstream(program_) << "#!/bin/sh\nn=$(grep -c '\"argv\"' '" << record_.string()
                            << "' 2>/dev/null)\nscript='" << stem << "'\"${n:-0}\".json\n"
                            << "[ -f \"$script\" ] || script='" << last << "'\n"
                            << "exec '" << DZ_FAKE_AGENT << "' \"$script\" '" << record_.string()
                            << "' \"$@\"\n";
    ::chmod(program_.c_str(), 0755);
  }

  const std::filesystem::path& program() const { return program_; }

  // Every run so far, in start order (a program started twice records twice).
  std::vector<AgentRecord> runs() const {
    std::vector<AgentRecord> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      if (entry.contains("argv")) {
        AgentRecord run;
        run.argv = entry["argv"].get<std::vector<std::string>>();
        run.env = entry["env"];
        run.cwd = entry["cwd"].get<std::string>();
        run.pid = entry["pid"].get<int>();
        out.push_back(std::move(run));
      } else if (!out.empty() && entry.contains("stdin")) {
        out.back().stdin_lines.push_back(entry["stdin"].get<std::string>());
      } else if (!out.empty() && entry.contains("file")) {
        out.back().files[entry["file"].get<std::string>()] = entry["content"];
      } else if (!out.empty() && entry.contains("eof")) {
        out.back().saw_eof = true;
      }
    }
    return out;
  }

  // The last run, once `ready` holds for it; fails the test after `limit`.
  template <class Ready>
  std::optional<AgentRecord> wait_for(Ready ready,
                                      std::chrono::milliseconds limit = session_engine::testing::kWaitLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto all = runs();
      if (!all.empty() && ready(all.back())) return all.back();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the scripted agent never reached the awaited state";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path record_;
  std::filesystem::path program_;
};

// Script steps for a stand-in `codex app-server` speaking JSON-RPC.
namespace codex_script {

// Waits for the request `method` and answers it with `result`.
inline nlohmann::json answer(const std::string& method, nlohmann::json result) {
  return nlohmann::json::array({{{"read_until", {{"method", method}}}},
                                {{"write", {{"id", "$id"}, {"result", std::move(result)}}}}});
}

// Waits for the request `method` and answers it with an error `message`.
inline nlohmann::json refuse(const std::string& method, const std::string& message) {
  return nlohmann::json::array(
      {{{"read_until", {{"method", method}}}},
       {{"write", {{"id", "$id"}, {"error", {{"code", -32600}, {"message", message}}}}}}});
}

// The steps of several parts, in order.
inline nlohmann::json steps(std::initializer_list<nlohmann::json> parts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& part : parts) {
    for (const auto& step : part) out.push_back(step);
  }
  return out;
}

// initialize answered with a version, then `method` answered with a thread.
inline nlohmann::json open_thread(const std::string& method, nlohmann::json thread,
                                  const std::string& model = "gpt-5.4") {
  return steps({answer("initialize", {{"userAgent", "codex_cli_rs/0.98.0 (Debian 12; x86_64)"}}),
                answer(method, {{"thread", std::move(thread)}, {"model", model}})});
}

// A restarted codex: initialize, `thread_id` resumed, then one turn
// `turn_id` that starts and completes.
inline nlohmann::json resumed_turn(const std::string& thread_id, const std::string& turn_id) {
  const nlohmann::json turn = {{"id", turn_id}, {"status", "completed"}, {"items", nlohmann::json::array()}};
  return steps({open_thread("thread/resume", {{"id", thread_id}}),
                answer("turn/start", {{"turn", {{"id", turn_id}}}}),
                nlohmann::json::array({{{"write",
                                         {{"jsonrpc", "2.0"},
                                          {"method", "turn/completed"},
                                          {"params", {{"turn", turn}}}}}}})});
}

}  // namespace codex_script

// Script steps for a stand-in claude speaking its control protocol; each is
// one step of a flat script.
namespace claude_script {

// Waits for claude's next control request.
inline nlohmann::json next_request() { return {{"read_until", {{"type", "control_request"}}}}; }

// Answers the request read last with success and `response`.
inline nlohmann::json reply(nlohmann::json response) {
  return {{"write",
           {{"type", "control_response"},
            {"response",
             {{"subtype", "success"}, {"request_id", "$request_id"}, {"response", std::move(response)}}}}}};
}

// Answers the request read last with the error `text`.
inline nlohmann::json refuse(const std::string& text) {
  return {{"write",
           {{"type", "control_response"},
            {"response", {{"subtype", "error"}, {"request_id", "$request_id"}, {"error", text}}}}}};
}

}  // namespace claude_script

}  // namespace harness_test
