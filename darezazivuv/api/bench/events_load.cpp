// Load figures for the event stream, uploads, blobs and transcript pages,
// run by hand (not a test), the daemon's router on a temporary store served
// on 127.0.0.1 in this process:
//   - N clients following one session through a run of appended events:
//     each gets every log frame once and in order; the time from an event's
//     commit to its frame at the last client (p50, p99); frames per second;
//   - the resident memory per open stream, and with idle streams over many
//     sessions;
//   - the log's append latency with and without one client that stopped
//     reading;
//   - upload throughput for a 32 MiB file, and concurrent downloads of a
//     32 MiB blob with the resident set sampled meanwhile;
//   - an older transcript page built (200) against revalidated (304).
// Every count and wait is bounded.
//
//   events_load [--clients N] [--events N] [--idle N] [--sessions N]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "darezazivuv/api/router.hpp"
#include "darezazivuv/http/bench/load_tools.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/loopback_socket.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/session_db.hpp"
#include "support/clock.hpp"
#include "support/watch.hpp"

namespace {

namespace api = darezazivuv::api;
namespace http = darezazivuv::http;
namespace bench = darezazivuv::http::bench;
namespace testing = darezazivuv::http::testing;
namespace engine = session_engine::engine;
using Clock = std::chrono::steady_clock;

// Loops over blocking sends to resume after partial writes; MSG_NOSIGNAL makes a peer that has
// closed give a false return rather than SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits at most `timeout_ms` for bytes; appends them. False on end or timeout.
bool receive(int fd, std::string& buffer, int timeout_ms) {
  // The receive timeout is set anew on each call, so each call waits only its own bound; 1500 ms
  // gives tv {1, 500000}. Errors return false just as timeouts and close do.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One recv per call, so at most 64 KiB is appended each time.
  char chunk[65536];
  const auto n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// One whole response with a content-length (or none); its status and body.
std::pair<int, std::string> http_exchange(std::uint16_t port, const std::string& request) {
  // Status 0 with an empty body means the connect or send failed, or that 30 s passed with no
  // bytes before a whole response had arrived.
  const int fd = testing::connect_loopback(port);
  if (fd < 0 || !send_all(fd, request)) return {0, {}};
  std::string buffer;
  for (;;) {
    if (const auto body = bench::whole_response(buffer)) {
      ::close(fd);
      // The status sits at offset 9, just past "HTTP/1.1 "; atoi stops at the space after its
      // three digits.
      return {std::atoi(buffer.c_str() + 9), buffer.substr(body->begin, body->length)};
    }
    if (!receive(fd, buffer, 30'000)) break;
  }
  ::close(fd);
  return {0, {}};
}

// Every request asks the server to close after answering; `extra` must be whole header lines each
// ending in CRLF, and the final CRLF ends the head.
std::string get(const std::string& path, const std::string& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}
std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client following a session's events: the arrival time of each log
// frame's id, read incrementally.
class Follower {
 public:
  // A failed connect leaves fd_ at -1, which ok() reports; otherwise the GET goes out at once.
  Follower(std::uint16_t port, const std::string& path) : fd_(testing::connect_loopback(port)) {
    if (fd_ >= 0) send_all(fd_, get(path));
  }
  ~Follower() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Reads until the opening's `turn` frame.
  bool opened() {
    std::string buffer;
    // Bytes read here along with the turn frame are dropped with this local buffer; follow starts
    // on a fresh one.
    while (buffer.find("event: turn") == std::string::npos) {
      if (!receive(fd_, buffer, 10'000)) return false;
    }
    return true;
  }
  // Reads until log frame `last` arrived or `seconds` passed; records each id.
  void follow(std::int64_t last, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string buffer;
    std::size_t scanned = 0;
    // Ends once the latest id reaches `last` or at the deadline; a 1 s receive timeout just loops,
    // so the deadline is checked at least once a second.
    while ((ids.empty() || ids.back() < last) && Clock::now() < deadline) {
      if (!receive(fd_, buffer, 1000)) continue;
      // Every id found in one read shares this arrival time, the moment that read returned.
      const auto now = Clock::now();
      for (;;) {
        // An id counts only once the newline ending its line is in the buffer; an incomplete one
        // is found again from `scanned` after the next read.
        const auto at = buffer.find("\nid: ", scanned);
        if (at == std::string::npos) break;
        const auto end = buffer.find('\n', at + 5);
        if (end == std::string::npos) break;
        ids.push_back(std::strtoll(buffer.c_str() + at + 5, nullptr, 10));
        times.push_back(now);
        scanned = end;
      }
      // Keep the buffer small: what was scanned is done with.
      if (scanned > (1 << 20)) {
        buffer.erase(0, scanned);
        scanned = 0;
      }
    }
  }
  // Parallel to times: ids[i] arrived at times[i].
  std::vector<std::int64_t> ids;
  std::vector<Clock::time_point> times;

 private:
  int fd_ = -1;
};

// Nearest rank by truncation: p 0.99 over 2000 values picks index 1979 of a sorted copy, leaving
// the caller's order intact; empty input gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

struct Options {
  int clients = 100;
  int events = 20'000;
  int idle = 1000;
  int sessions = 50;
};

// Options come as name and value pairs; a trailing name without a value is ignored, an unknown
// name exits with status 2, and atoi turns a non-number into 0, which the clamps raise to each
// minimum ("--clients abc" gives 1).
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--clients") options.clients = value;
    else if (name == "--events") options.events = value;
    else if (name == "--idle") options.idle = value;
    else if (name == "--sessions") options.sessions = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  // The clamps bound every run: "--clients 10000" becomes 500.
  options.clients = std::clamp(options.clients, 1, 500);
  options.events = std::clamp(options.events, 1, 200'000);
  options.idle = std::clamp(options.idle, 0, 5000);
  options.sessions = std::clamp(options.sessions, 1, 500);
  return options;
}

// Runs `make()`'s awaitable on `io` and waits for its value.
template <class Make>
auto on_io(boost::asio::io_context& io, Make make) {
  // Called from main, which is not one of io's threads; get() blocks until the coroutine finishes
  // and rethrows whatever it threw.
  return boost::asio::co_spawn(io, make(), boost::asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Up to 500 followers or 5000 idle streams, each holding a client socket and a server socket,
  // need more descriptors than a default limit may allow.
  bench::raise_open_file_limit();

  // Named after the process id, so runs started side by side use separate stores.
  const auto store = std::filesystem::temp_directory_path() /
                     ("events_load." + std::to_string(::getpid()));
  std::filesystem::create_directories(store / "work");

  boost::asio::io_context io;
  // Keeps run() from returning while io is idle; it is reset only at the end, which lets the three
  // threads finish.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  std::optional<support::Result<std::unique_ptr<engine::Engine>>> opened;
  on_io(io, [&]() -> boost::asio::awaitable<void> {
    auto opening = engine::Engine::open(io.get_executor(), store);
    opened.emplace(co_await std::move(opening));
  });
  // The coroutine has set `opened` before on_io returns, so it is safe to dereference here.
  if (!*opened) {
    std::fprintf(stderr, "%s\n", opened->error().full().c_str());
    return 1;
  }
  std::shared_ptr<engine::Engine> eng = std::move(*opened).value();
  // Points the claude program at /bin/false; the figures below come from events appended straight
  // to the log.
  eng->with_claude_bin("/bin/false");
  support::WatchSender<bool> shutdown(false);
  auto router = std::make_shared<api::Router>(eng, shutdown.subscribe());
  // Port 0 asks for a free port, read back from the bound endpoint.
  auto started = http::Server::start(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, router);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().full().c_str());
    return 1;
  }
  auto server = started.value();
  const auto port = server->local_endpoint().port();

  auto new_session = [&]() -> std::string {
    const nlohmann::json body{{"cwd", (store / "work").string()}, {"model", "m"}};
    auto [status, answer] = http_exchange(port, post_json("/api/v1/sessions", body.dump()));
    if (status != 200) return {};
    return nlohmann::json::parse(answer).value("session_id", "");
  };
  auto log_of = [&](const std::string& id) {
    const support::Uuid uuid = support::Uuid::parse(id).value();
    // The lookup runs on io; log() hands back the session's log so main can append to it directly.
    auto found = on_io(io, [&]() { return eng->lookup_open(uuid); });
    return (*found)->log();
  };

  // ---- many clients through one long run of events
  {
    const std::string id = new_session();
    auto log = log_of(id);
    // from_seq=1 makes every follower replay the log from its first event, so each must end with
    // ids 1 through events.
    const std::string path = "/api/v1/sessions/" + id + "/events?from_seq=1";
    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < options.clients; ++i) {
      followers.push_back(std::make_unique<Follower>(port, path));
      if (!followers.back()->ok() || !followers.back()->opened()) {
        std::fprintf(stderr, "client %d could not attach\n", i);
        return 1;
      }
    }
    // Indexed by seq, 1 through events; slot 0 is unused.
    std::vector<Clock::time_point> committed(options.events + 1);
    std::vector<std::thread> readers;
    for (auto& follower : followers) {
      // Each follower reads on its own thread for up to 120 s while main appends.
      readers.emplace_back([&, f = follower.get()] { f->follow(options.events, 120); });
    }
    const std::string text(200, 'x');
    const auto begin = Clock::now();
    // Appends run on main, off io; each commit time is taken as append returns.
    for (int seq = 1; seq <= options.events; ++seq) {
      auto appended = log->append(std::nullopt, session_log::payload::UserMessage{text, std::nullopt, {}, false});
      if (!appended) {
        std::fprintf(stderr, "%s\n", appended.error().full().c_str());
        return 1;
      }
      committed[appended.value().seq] = Clock::now();
    }
    for (auto& reader : readers) reader.join();
    Clock::time_point last_frame = begin;
    std::size_t complete = 0;
    std::size_t frames = 0;
    std::vector<double> to_last_client;
    // Each seq starts at `begin`, and the max over followers is its arrival at the last client; a
    // seq no client got stays at begin, and the max with 0.0 below turns it into 0 ms.
    std::vector<Clock::time_point> latest(options.events + 1, begin);
    for (const auto& follower : followers) {
      // A follower counts as complete only with exactly 1 through events: no gap, duplicate,
      // reorder or extra id.
      std::vector<std::int64_t> expected(options.events);
      for (int i = 0; i < options.events; ++i) expected[i] = i + 1;
      if (follower->ids == expected) ++complete;
      frames += follower->ids.size();
      for (std::size_t i = 0; i < follower->ids.size(); ++i) {
        const auto seq = follower->ids[i];
        if (seq < 1 || seq > options.events) continue;
        latest[seq] = std::max(latest[seq], follower->times[i]);
        last_frame = std::max(last_frame, follower->times[i]);
      }
    }
    for (int seq = 1; seq <= options.events; ++seq) {
      to_last_client.push_back(
          std::max(0.0, std::chrono::duration<double, std::milli>(latest[seq] - committed[seq]).count()));
    }
    // Spans the first append to the last frame any client got, so frames/s covers every client
    // together.
    const double seconds = std::chrono::duration<double>(last_frame - begin).count();
    std::printf("%d clients on one session, %d events appended:\n", options.clients, options.events);
    std::printf("  clients with every log frame once and in order: %zu of %d\n", complete, options.clients);
    std::printf("  commit to the last client's frame: p50 %.2f ms, p99 %.2f ms\n", percentile(to_last_client, 0.5),
                percentile(to_last_client, 0.99));
    std::printf("  %zu frames in %.2f s: %.0f frames/s\n", frames, seconds, frames / seconds);
  }

  // ---- memory per open stream
  {
    const std::string id = new_session();
    const std::string path = "/api/v1/sessions/" + id + "/events";
    // Each sample of the resident set comes after a 300 ms pause, so streams still opening or
    // closing are not counted half.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = bench::resident_kib();
    std::vector<std::unique_ptr<Follower>> held;
    for (int i = 0; i < options.idle; ++i) {
      held.push_back(std::make_unique<Follower>(port, path));
      if (!held.back()->ok() || !held.back()->opened()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = bench::resident_kib();
    std::printf("%zu idle streams on one session: %.1f KiB each\n", held.size(),
                held.empty() ? 0.0 : static_cast<double>(after - before) / held.size());
    // Closes every stream before the spread measure, which then starts from its own baseline.
    held.clear();

    std::vector<std::string> ids;
    for (int i = 0; i < options.sessions; ++i) ids.push_back(new_session());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long spread_before = bench::resident_kib();
    for (int i = 0; i < options.idle; ++i) {
      // Round robin over sessions: 1000 streams over 50 sessions is 20 a session.
      held.push_back(std::make_unique<Follower>(port, "/api/v1/sessions/" + ids[i % ids.size()] + "/events"));
      if (!held.back()->ok() || !held.back()->opened()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long spread_after = bench::resident_kib();
    std::printf("%zu idle streams over %d sessions: %.1f KiB each (%ld KiB in all)\n", held.size(),
                options.sessions, held.empty() ? 0.0 : static_cast<double>(spread_after - spread_before) / held.size(),
                spread_after - spread_before);
  }

  // ---- append latency with and without a stalled client
  {
    const std::string id = new_session();
    auto log = log_of(id);
    const std::string big(8000, 'y');
    // Times each append in microseconds and stops at the first failure, so the percentiles cover
    // only appends that succeeded.
    auto appends = [&](int count) {
      std::vector<double> took;
      for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        auto appended = log->append(std::nullopt, session_log::payload::UserMessage{big, std::nullopt, {}, false});
        if (!appended) break;
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      return took;
    };
    const auto alone = appends(2000);
    // Opened and then never read, so the server's sending side backs up; the second run shows
    // whether appends slow down beside it.
    Follower stalled(port, "/api/v1/sessions/" + id + "/events");
    stalled.opened();  // and then never reads again
    const auto beside = appends(2000);
    std::printf("append of an 8 kB event: p50 %.0f us, p99 %.0f us alone; p50 %.0f us, p99 %.0f us with a "
                "stalled client\n",
                percentile(alone, 0.5), percentile(alone, 0.99), percentile(beside, 0.5), percentile(beside, 0.99));
  }

  // ---- upload and downloads of 32 MiB
  {
    const std::string id = new_session();
    const std::string bytes(32 * 1024 * 1024, 'z');
    const std::string request = "POST /api/v1/sessions/" + id +
                                "/uploads?filename=big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
    const auto start = Clock::now();
    auto [status, answer] = http_exchange(port, request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Megabytes here are decimal (1e6 bytes), while the size is 32 MiB.
    std::printf("upload of 32 MiB: status %d, %.0f MB/s\n", status, bytes.size() / 1e6 / seconds);
    // The blob name from the upload's answer; empty when the upload did not return 200.
    const std::string blob = status == 200 ? nlohmann::json::parse(answer).value("blob", "") : "";

    // Shared with the sampler thread, which takes the resident set every 5 ms and keeps the
    // highest.
    std::atomic<long> peak = bench::resident_kib();
    const long before = peak.load();
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), bench::resident_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::atomic<std::size_t> received = 0;
    const auto download_start = Clock::now();
    std::vector<std::thread> downloads;
    for (int i = 0; i < 20; ++i) {
      downloads.emplace_back([&] {
        // Counted and dropped as it comes: the resident set is the daemon's.
        const int fd = testing::connect_loopback(port);
        if (fd < 0 || !send_all(fd, get("/api/v1/blobs/" + blob))) return;
        char chunk[65536];
        std::size_t total = 0;
        for (;;) {
          const auto n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // The total includes each response's head, as the printed line says.
        received += total;
      });
    }
    for (auto& download : downloads) download.join();
    sampling = false;
    sampler.join();
    const double download_seconds = std::chrono::duration<double>(Clock::now() - download_start).count();
    std::printf("20 concurrent downloads of a 32 MiB blob: %.0f MB/s in all, %zu bytes received (heads "
                "included); the resident set grew by at most %ld KiB\n",
                received / 1e6 / download_seconds, received.load(), peak.load() - before);
  }

  // ---- an older transcript page: built against revalidated
  {
    const std::string id = new_session();
    auto log = log_of(id);
    // 600 messages make a page before seq 300 that lies well inside the log.
    for (int i = 0; i < 600; ++i) {
      (void)log->append(std::nullopt, session_log::payload::UserMessage{"message " + std::to_string(i), std::nullopt, {}, false});
    }
    const std::string path = "/api/v1/sessions/" + id + "/transcript?before=300&items=100";
    auto [status, first] = http_exchange(port, get(path));
    // The tag, from a raw read of the head.
    const int fd = testing::connect_loopback(port);
    send_all(fd, get(path));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && receive(fd, head, 5000)) {
    }
    ::close(fd);
    std::string tag;
    if (const auto at = head.find("etag: "); at != std::string::npos) {
      // Takes the text from after "etag: " up to the CRLF ending that line.
      tag = head.substr(at + 6, head.find("\r\n", at) - at - 6);
    }
    // Stops at the first answer without the expected status, so the printed run count shows how
    // many answered as expected.
    auto timed = [&](const std::string& request, int expect) {
      std::vector<double> took;
      for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        auto [code, body] = http_exchange(port, request);
        if (code != expect) break;
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      return took;
    };
    const auto built = timed(get(path), 200);
    // Sends the tag back in If-None-Match, expecting 304 each time.
    const auto revalidated = timed(get(path, "If-None-Match: " + tag + "\r\n"), 304);
    std::printf("an older transcript page of 100 rows: 200 in p50 %.0f us (%zu runs), 304 in p50 %.0f us (%zu runs)\n",
                percentile(built, 0.5), built.size(), percentile(revalidated, 0.5), revalidated.size());
    (void)status;
    (void)first;
  }

  // Teardown order: drop client connections, signal the router's shutdown watch, shut the engine
  // down on io, release the work guard so the threads can finish, join them, then delete the
  // store.
  server->close_all();
  shutdown.send(true);
  on_io(io, [&]() -> boost::asio::awaitable<void> { co_await eng->shutdown(); });
  work.reset();
  for (auto& thread : threads) thread.join();
  std::filesystem::remove_all(store);
  return 0;
}
