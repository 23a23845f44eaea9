// Lines per second through the output pump's decoding path, on a recorded
// session: mostly stream deltas, with the assistant messages, tool results,
// control requests, system events and the result of a real turn.

#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "claude-agent-sdk/encode.hpp"
#include "support/json/reader.hpp"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    std::ifstream in(CLAUDE_CORPUS);
    if (!in) throw std::runtime_error("cannot open " CLAUDE_CORPUS);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  return lines;
}

std::size_t bytes_of(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 1;
  return bytes;
}

void DecodeLine(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(claude::decode_line(line));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(lines)));
}
BENCHMARK(DecodeLine);

// The same lines only read as trees: the floor under DecodeLine, which also
// trims each line and decodes its tree into an `Event`.
void ReadTreeOnly(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(support::json::read(line));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(lines)));
}
BENCHMARK(ReadTreeOnly);

void DecodeAndWrite(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto event = claude::decode_line(line);
      benchmark::DoNotOptimize(claude::write_event(*event.value()));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(lines)));
}
BENCHMARK(DecodeAndWrite);

}  // namespace
