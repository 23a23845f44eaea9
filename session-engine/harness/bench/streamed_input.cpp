// How long a session's actor takes to take in one tool input streamed in
// 10-byte deltas, for inputs of 0.5, 1 and 2 MB: linear work shows as a time
// that doubles with the size. Run by hand, in a Release build:
//   ./build/session-engine/harness/harness_streamed_input

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/decode.hpp"
#include "job/sigpipe.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-log/catalog/sessions.hpp"
#include "support/uuid.hpp"

namespace harness = session_engine::harness;
using nlohmann::json;

namespace {

// Wraps one streaming step in the envelope of a stream_event line and decodes it with the same
// decoder used for driver output. The actor therefore receives an ordinary Event.
claude::Event stream_event(json step) {
  return claude::decode_event(
      json{{"type", "stream_event"}, {"event", std::move(step)}, {"session_id", "s"}, {"parent_tool_use_id", nullptr}});
}

// Seconds the actor took over `deltas` deltas of ten bytes into one tool input.
double seconds_for(const std::filesystem::path& dir, const std::shared_ptr<session_log::Catalog>& catalog,
                   int deltas) {
  const auto id = support::new_uuid_v4();
  harness::HarnessConfig config;
  config.session_id = id;
  config.driver = harness::Driver::claude;
  config.cwd = dir / "work";
  // The program does not exist. The measurement never asks for a start and feeds events straight
  // into the actor.
  config.launch.program = "/nonexistent";
  config.blobs_dir = dir / "blobs";
  config.log = session_log::store::connect_and_migrate(id, dir / (id.to_string() + ".db")).value();
  config.catalog = catalog;
  config.cells = std::make_shared<harness::SharedCells>();
  config.private_dir = dir / "private";
  boost::asio::io_context ioc;
  // The actor is built directly rather than spawned, so the coroutine calls ingest_driver_event on
  // it without a mailbox in between.
  harness::HarnessActor actor(std::move(config), ioc.get_executor());
  // A tool_use block opens at index 0 with an empty input. Every delta below targets that index,
  // so they all extend this one input.
  const auto start = stream_event({{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "Write"}, {"input", json::object()}}}});
  // The same ten-byte delta is built once and sent every time.
  const auto delta = stream_event(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "0123456789"}}}});
  std::chrono::steady_clock::duration took{};
  // The clock starts inside the coroutine, so only ingestion is timed, not building the config or
  // opening the log.
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    const auto began = std::chrono::steady_clock::now();
    (void)co_await actor.ingest_driver_event(start);
    for (int i = 0; i < deltas; ++i) (void)co_await actor.ingest_driver_event(delta);
    took = std::chrono::steady_clock::now() - began;
  }, boost::asio::detached);
  // run() returns once the coroutine ends, because nothing else gives this io_context work.
  ioc.run();
  return std::chrono::duration<double>(took).count();
}

}  // namespace

int main() {
  job::ignore_sigpipe();
  const auto dir = std::filesystem::temp_directory_path() / ("streamed-input-" + support::new_uuid_v4().to_string());
  std::filesystem::create_directories(dir / "work");
  auto catalog = std::make_shared<session_log::Catalog>(session_log::Catalog::open(dir / "catalog.db").value());
  for (const int kilobytes : {512, 1024, 2048}) {
    // The input size is rounded down to whole deltas. For example, 512 kB gives 524288 / 10 =
    // 52428 deltas.
    const int deltas = kilobytes * 1024 / 10;
    // Each size gets a fresh session, log and io_context, so one run leaves no state behind for
    // the next.
    std::printf("%5d kB in %6d deltas: %.3f s\n", kilobytes, deltas, seconds_for(dir, catalog, deltas));
  }
  std::filesystem::remove_all(dir);
}
