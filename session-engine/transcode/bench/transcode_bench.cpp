// Throughput of the Codex transcoder over a notification stream recorded
// from the real codex (the peer test's turn: reasoning, text, an approved
// command and a dynamic tool call). Items are codex messages: notifications
// and server requests per second.

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "session-engine/transcode/transcoder.hpp"

namespace {

using session_engine::transcode::CodexTranscoder;
using session_engine::transcode::json;

struct Message {
  bool request = false;
  json id;
  std::string method;
  json params;
};

const std::vector<Message>& recorded() {
  static const std::vector<Message> messages = [] {
    std::ifstream in(DZ_RECORDED_STREAM);
    if (!in) throw std::runtime_error("cannot open " DZ_RECORDED_STREAM);
    std::vector<Message> out;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      json value = json::parse(line);
      out.push_back({value.contains("id"), value.value("id", json()), value.value("method", ""),
                     value.value("params", json())});
    }
    return out;
  }();
  return messages;
}

// Replays the recorded turn through a fresh transcoder per iteration,
// handing each message's objects to `use`.
template <class Use>
void replay(benchmark::State& state, Use use) {
  const auto& messages = recorded();
  for (auto _ : state) {
    CodexTranscoder transcoder("S", "gpt-fake");
    for (const Message& m : messages) {
      use(m.request ? transcoder.server_request(m.id, m.method, m.params)
                    : transcoder.notification(m.method, m.params));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

// The transcoder alone: the Claude-shaped JSON objects.
void BM_TranscodeRecordedTurn(benchmark::State& state) {
  replay(state,
         [](session_engine::transcode::Events objects) { benchmark::DoNotOptimize(objects); });
}
BENCHMARK(BM_TranscodeRecordedTurn);

// What the harness does with each message: transcode, then decode every
// object into a typed claude event.
void BM_TranscodeAndDecodeRecordedTurn(benchmark::State& state) {
  replay(state, [](const session_engine::transcode::Events& objects) {
    auto typed = session_engine::transcode::events(objects);
    benchmark::DoNotOptimize(typed);
  });
}
BENCHMARK(BM_TranscodeAndDecodeRecordedTurn);

}  // namespace

BENCHMARK_MAIN();
