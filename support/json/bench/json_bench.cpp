// Reader and writer throughput against nlohmann::json, and the reader against
// RapidJSON's default DOM (no UTF-8 validation, fast but inexact floats) and
// its strict settings (validation and full-precision floats), on agent output.
//
// Two corpora: `made`, built here deterministically in the shapes an agent
// writes one per line (short stream deltas, assistant messages with long prose
// and code, tool results whose text holds escaped JSON next to a structured
// result of nested objects and numbers; lines from about 1 KB to 100 KB), and
// `claude`, the recorded lines of a real claude session that the tests use.
//
// Run a Release build: cmake -B build-release -DCMAKE_BUILD_TYPE=Release &&
// cmake --build build-release --target json_bench && build-release/support/json/json_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#if DZ_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#if DZ_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

#include <fstream>
#include <stdexcept>

#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace {

using nlohmann::json;

// Builds the `made` corpus; the fixed seed of `random_` and the fixed order of calls make every
// run produce the same lines, since std::mt19937's sequence is set by the standard.
class CorpusMaker {
 public:
  std::vector<std::string> make() {
    std::vector<std::string> lines;
    // 120 lines in a repeating cycle of six: three deltas, two assistant messages and one tool
    // result, so 60, 40 and 20 of each.
    for (int i = 0; i < 120; ++i) {
      switch (i % 6) {
        case 0:
        case 1:
        case 2:
          lines.push_back(delta());
          break;
        case 3:
        case 4:
          lines.push_back(assistant());
          break;
        default:
          lines.push_back(tool_result());
          break;
      }
    }
    return lines;
  }

 private:
  // A value from 0 to n-1; n must be positive.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  // The prefix followed by 24 characters drawn from the 62 in the alphabet, so id("msg_") is 28
  // bytes long and id("") 24.
  std::string id(const char* prefix) {
    static const char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out = prefix;
    for (int i = 0; i < 24; ++i) out.push_back(kAlphabet[pick(62)]);
    return out;
  }

  // Prose with the odd quote, code span, non-ASCII word and line break.
  std::string prose(std::size_t bytes) {
    static const char* kWords[] = {
        "the",     "function", "returns",  "a",          "value",  "when",   "session",
        "file",    "reads",    "`config`", "\"quoted\"", "résumé", "naïve",  "—",
        "error",   "handler",  "test",     "passes",     "📦",      "build",  "C:\\path",
        "tool",    "output",   "line",     "because",    "the",    "cache",  "is",
        "cleared", "after",    "writes",   "日本語",     "and",    "{x: 1}", "<tag>",
    };
    std::string out;
    out.reserve(bytes + 32);
    // Stops only once `bytes` is reached, so the text overshoots by at most one word (9 bytes at
    // most) and one gap (2), which the 32 spare bytes reserved above cover.
    while (out.size() < bytes) {
      out += kWords[pick(static_cast<int>(std::size(kWords)))];
      // Out of 40 draws, one each gives a paragraph break, a sentence end, a comma or a tab; the
      // other 36 give a space.
      const int gap = pick(40);
      out += gap == 0 ? "\n\n" : gap == 1 ? ".\n" : gap == 2 ? ", " : gap == 3 ? "\t" : " ";
    }
    return out;
  }

  // The outer line shared by assistant and user lines: type, message, a null parent tool id and
  // two fresh 24-character ids.
  json envelope(const char* type, json message) {
    return json{{"type", type},
                {"message", std::move(message)},
                {"parent_tool_use_id", nullptr},
                {"session_id", id("")},
                {"uuid", id("")}};
  }

  // A delta of 900 to 2899 bytes of prose, pick(2000) adding 0 to 1999, at a block index from 0 to
  // 3.
  std::string delta() {
    json line = {{"type", "stream_event"},
                 {"event",
                  {{"type", "content_block_delta"},
                   {"index", pick(4)},
                   {"delta", {{"type", "text_delta"}, {"text", prose(900 + pick(2000))}}}}},
                 {"parent_tool_use_id", nullptr},
                 {"session_id", id("")},
                 {"uuid", id("")}};
    return support::json::to_text(line);
  }

  // One text block of 5000 to 64999 bytes and one tool call, with usage counts that put numbers
  // among the prose.
  std::string assistant() {
    json content = json::array();
    content.push_back({{"type", "text"}, {"text", prose(5000 + pick(60000))}});
    content.push_back(
        {{"type", "tool_use"},
         {"id", id("toolu_")},
         {"name", "Bash"},
         {"input",
          {{"command", "grep -rn \"needle\" src/ | head -50"}, {"description", prose(80)}}}});
    json message = {{"id", id("msg_")},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", "model-large-2026"},
                    {"content", std::move(content)},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage",
                     {{"input_tokens", pick(50000)},
                      {"cache_creation_input_tokens", pick(5000)},
                      {"cache_read_input_tokens", pick(900000)},
                      {"output_tokens", pick(4000)},
                      {"service_tier", "standard"}}}};
    return support::json::to_text(envelope("assistant", std::move(message)));
  }

  // `modified` divides by 7.0, so most values carry a long repeating fraction that needs many
  // digits to print exactly, and `lines` holds a zero or negative integer beside two non-negative
  // ones.
  json listing(int entries) {
    json files = json::array();
    for (int i = 0; i < entries; ++i) {
      // Tags alternate between src and test, and every 17th entry, starting at index 0, is marked
      // binary.
      files.push_back({{"path", "src/module_" + std::to_string(pick(500)) + "/file_" +
                                    std::to_string(i) + ".cpp"},
                       {"size", pick(1 << 20)},
                       {"modified", 1767600000.0 + pick(1000000) / 7.0},
                       {"lines", {pick(900), pick(900), -pick(90)}},
                       {"tags", {"cpp", i % 2 ? "test" : "src"}},
                       {"binary", i % 17 == 0}});
    }
    return files;
  }

  std::string tool_result() {
    // From 20 to 369 entries; the structured result lists them all as nested objects while the
    // text content holds a separately drawn half-length listing as JSON escaped inside a string.
    const int entries = 20 + pick(350);
    json structured = {
        {"stdout", prose(200 + pick(3000))},
        {"stderr", ""},
        {"interrupted", false},
        {"isImage", false},
        {"files", listing(entries)},
        {"structuredPatch",
         json::array({{{"oldStart", 1},
                       {"oldLines", 5},
                       {"newStart", 1},
                       {"newLines", 6},
                       {"lines",
                        {" int main() {", "-  return 1;", "+  return 0;", "+  // done", " }"}}}})}};
    json content = json::array();
    content.push_back({{"tool_use_id", id("toolu_")},
                       {"type", "tool_result"},
                       {"content", support::json::to_text(listing(entries / 2))},
                       {"is_error", false}});
    json line = envelope("user", json{{"role", "user"}, {"content", std::move(content)}});
    // Added after the envelope is built, as a top-level sibling of `message`.
    line["tool_use_result"] = std::move(structured);
    return support::json::to_text(line);
  }

  std::mt19937 random_{20261006};
};

// Reads one JSON document per line from `path`, dropping empty lines; a file that cannot be opened
// throws, which ends the program before any benchmark is registered.
std::vector<std::string> recorded_lines(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Holds each line three ways: as text for the readers, and as an nlohmann value and our tree for
// the writers. Parsing happens once here, outside the timed loops, so the write benchmarks time
// only writing.
struct Corpus {
  std::vector<std::string> lines;
  std::vector<json> values;
  std::vector<support::json::Node> trees;
  // Total text bytes, reported per iteration by every benchmark, the writers included, so write
  // throughput is measured against the input text, not the produced output.
  std::int64_t bytes = 0;

  explicit Corpus(std::vector<std::string> text) : lines(std::move(text)) {
    for (const auto& line : lines) {
      bytes += static_cast<std::int64_t>(line.size());
      // Both readers must accept every line; json::parse throws on one it refuses.
      values.push_back(json::parse(line));
      trees.push_back(support::json::read(line).value());
    }
  }
};

const Corpus& made_corpus() {
  // Built on the first call, which main makes while printing sizes, so construction never falls
  // inside a timed run.
  static const Corpus instance(CorpusMaker().make());
  return instance;
}

const Corpus& claude_corpus() {
  static const Corpus instance(recorded_lines(CLAUDE_CORPUS));
  return instance;
}

// A real codex app-server turn: JSON-RPC notifications, requests and answers.
const Corpus& codex_corpus() {
  static const Corpus instance(recorded_lines(CODEX_CORPUS));
  return instance;
}

using CorpusOf = const Corpus& (*)();

void read_ours(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  // Each iteration reads the whole corpus, so timings and the bytes set below are per pass over
  // all lines.
  for (auto _ : state) {
    for (const auto& line : c.lines) {
      auto node = support::json::read(line);
      benchmark::DoNotOptimize(node);
    }
  }
  // For example, 50 iterations over a 2 MB corpus report 100 MB processed, from which the library
  // derives bytes per second.
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void read_nlohmann(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& line : c.lines) {
      auto value = json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

#if DZ_HAVE_RAPIDJSON
// A document per line, as a reader of one line at a time holds it.
template <unsigned kFlags>
void read_rapidjson(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& line : c.lines) {
      // Declared inside the line loop, so each document's allocation and release are timed with
      // its parse.
      rapidjson::Document document;
      document.Parse<kFlags>(line.data(), line.size());
      // A refused line marks the run as failed instead of reporting a time for partial work.
      if (document.HasParseError()) state.SkipWithError("rapidjson refused a line");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
#endif

#if DZ_HAVE_SIMDJSON
// simdjson's DOM as it is meant to be used: one parser whose memory serves
// every line, and each line in a padded copy made beforehand. It builds no
// tree of nodes but a flat tape, so it is a bound to look up to rather than
// a like-for-like reference.
void read_simdjson(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  // The padded copies are made before the timed loop, so copying is not counted, while `bytes`
  // still counts only the unpadded text.
  std::vector<simdjson::padded_string> padded;
  padded.reserve(c.lines.size());
  for (const auto& line : c.lines) padded.emplace_back(line);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& line : padded) {
      simdjson::dom::element element;
      if (parser.parse(line).get(element) != simdjson::SUCCESS)
        state.SkipWithError("simdjson refused a line");
      benchmark::DoNotOptimize(element);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}
#endif

// The path of a free-form line: our reader, then the tree to a JSON value.
void read_ours_to_value(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& line : c.lines) {
      // Times reading and converting together against the same bytes as BM_read/ours, so the gap
      // between the two runs is the conversion's cost.
      auto value = support::json::to_value(support::json::read(line).value());
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void write_ours(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& value : c.values) {
      // A fresh string per line, so its growth is timed with the write, as the new string from
      // nlohmann's dump is.
      std::string out;
      support::json::write(out, value);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void write_nlohmann(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& value : c.values) {
      std::string out = value.dump();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

void write_ours_tree(benchmark::State& state, CorpusOf corpus) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& tree : c.trees) {
      std::string out;
      // Writes from our tree instead of the nlohmann value, so set against BM_write/ours this
      // compares the two kinds of input.
      support::json::write(out, tree);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * c.bytes);
}

}  // namespace

// Prints each corpus's size, then registers every benchmark once per corpus before handing the
// command line to the library.
int main(int argc, char** argv) {
  struct Named {
    const char* name;
    CorpusOf corpus;
  };
  for (const Named& named : {Named{"made", made_corpus}, Named{"claude", claude_corpus},
                            Named{"codex", codex_corpus}}) {
    const auto& c = named.corpus();
    // With an empty corpus nothing updates these, so the line prints SIZE_MAX and 0.
    std::size_t smallest = SIZE_MAX, largest = 0;
    for (const auto& line : c.lines) {
      smallest = std::min(smallest, line.size());
      largest = std::max(largest, line.size());
    }
    std::printf("corpus %s: %zu lines, %lld bytes, %zu to %zu bytes a line\n", named.name,
                c.lines.size(), static_cast<long long>(c.bytes), smallest, largest);
    // Benchmark names end in the corpus, as in BM_read/ours/claude, so a filter can select one
    // corpus.
    const std::string suffix = std::string("/") + named.name;
    const auto add = [&](const char* name, void (*bench)(benchmark::State&, CorpusOf)) {
      // The corpus function is passed along, so each run calls bench(state, named.corpus) and
      // finds the corpus already built.
      benchmark::RegisterBenchmark((name + suffix).c_str(), bench, named.corpus);
    };
    add("BM_read/ours", read_ours);
    add("BM_read/nlohmann", read_nlohmann);
#if DZ_HAVE_RAPIDJSON
    add("BM_read/rapidjson", read_rapidjson<rapidjson::kParseDefaultFlags>);
    add("BM_read/rapidjson_strict", read_rapidjson<rapidjson::kParseValidateEncodingFlag |
                                                   rapidjson::kParseFullPrecisionFlag>);
#endif
#if DZ_HAVE_SIMDJSON
    add("BM_read/simdjson", read_simdjson);
#endif
    add("BM_read/ours_then_to_value", read_ours_to_value);
    add("BM_write/ours", write_ours);
    add("BM_write/nlohmann", write_nlohmann);
    add("BM_write/ours_tree", write_ours_tree);
  }
  // Initialize takes out the library's own flags, such as a filter; anything left is unrecognized
  // and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
