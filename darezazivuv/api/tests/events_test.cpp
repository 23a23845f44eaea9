// The event stream's attach through the router (which backlog each request
// gets), and the stream over the local HTTP/1.1 server: frames reach a raw
// socket and `curl -N` as they are made, and a client cut off at any point
// resumes with Last-Event-ID without a gap or a repeat.

#include "darezazivuv/api/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "darezazivuv/api/tests/stream_reading.hpp"
#include "darezazivuv/http/server.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/session_db.hpp"
#include "support/blocking.hpp"
#include "support/tests/log_capture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using stream_reading::Frame;
using stream_reading::dechunk;
using stream_reading::frames_of;
namespace payload = session_log::payload;

TEST(EventsResume, OnlyAWholeSignedDecimalResumesAndTheLargestSeqResumesAtItself) {
  const struct {
    const char* name;
    std::optional<std::string_view> header;
    std::optional<std::int64_t> seq;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"41", "41", 42},
      {"+41", "+41", 42},
      {"-1", "-1", 0},
      {"a trailing space", "41 ", std::nullopt},
      {"a leading tab", "\t41", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"empty", "", std::nullopt},
      {"a lone sign", "-", std::nullopt},
      {"two signs", "+-4", std::nullopt},
      {"a byte above 126", "4\xC3\xA9", std::nullopt},
      {"above i64", "9223372036854775808", std::nullopt},
      {"the largest seq has no successor", "9223372036854775807", INT64_MAX},
      {"the smallest", "-9223372036854775808", INT64_MIN + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::resume_seq(c.header), c.seq);
  }
}

TEST(EventsWindow, ItemsAndACountClampedToOneThroughFiveHundred) {
  const struct {
    const char* name;
    std::string value;
    std::optional<std::uint64_t> items;  // none: refused, the value echoed
  } cases[] = {
      {"0 is 1", "items:0", 1},
      {"10", "items:10", 10},
      {"a plus sign", "items:+7", 7},
      {"above 500", "items:9999", 500},
      {"above u64", "items:99999999999999999999", std::nullopt},
      {"negative", "items:-1", std::nullopt},
      {"no count", "items:", std::nullopt},
      {"a plus alone", "items:+", std::nullopt},
      {"a space", "items: 5", std::nullopt},
      {"capital I", "Items:5", std::nullopt},
      {"another word", "rows:5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = api::window_items(c.value);
    if (c.items) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(got));
      EXPECT_EQ(std::get<std::uint64_t>(got), *c.items);
    } else {
      ASSERT_TRUE(std::holds_alternative<api::ErrorAnswer>(got));
      EXPECT_EQ(std::get<api::ErrorAnswer>(got),
                (api::ErrorAnswer{400, "window must be items:<n>, not " + c.value}));
    }
  }
}

class Events : public RouterFixture {
 protected:
  awaitable<std::string> create(api::Router& router) {
    auto creating = create_session(router, {{"model", "m"}});
    co_return co_await std::move(creating);
  }

  static awaitable<std::shared_ptr<session_log::SessionLog>> log_of(api::Router& router,
                                                                    std::string id) {
    const support::Uuid uuid = support::Uuid::parse(id).value();  // held by reference
    AWAIT_INTO(found, router.state().engine->lookup_open(uuid));
    if (!found) co_return nullptr;
    co_return (*found)->log();
  }

  // Appends events 1..`count` (an interruption each), `turn_completed`
  // at each seq in `turns`.
  static awaitable<void> fill(std::shared_ptr<session_log::SessionLog> log, int count,
                              std::vector<int> turns = {}) {
    auto append = [log, count, turns] {
      for (int seq = 1; seq <= count; ++seq) {
        session_log::EventPayload event = payload::Interrupted{};
        if (std::find(turns.begin(), turns.end(), seq) != turns.end()) {
          event = payload::TurnCompleted{"success", false, std::nullopt, std::nullopt, std::nullopt};
        }
        auto appended = log->append(std::nullopt, std::move(event));
        EXPECT_TRUE(appended.has_value());
      }
      return 0;
    };
    co_await support::blocking(std::move(append));
  }

  // Attaches and reads the opening (up to `turn`); the response's status and
  // what it yielded.
  static awaitable<std::pair<unsigned, std::string>> attach(api::Router& router, std::string target,
                                                            http::HeaderFields headers = {}) {
    ScriptedBody none;
    auto handling = router.handle(request("GET", std::move(target), std::move(headers)), none);
    auto response = co_await std::move(handling);
    if (response.head.status != 200 || !response.body) {
      AWAIT_INTO(answer, read_answer(std::move(response)));
      co_return std::pair{answer.status, answer.body};
    }
    AWAIT_INTO(opening, stream_reading::pull_until(*response.body, "event: turn"));
    co_return std::pair{200u, opening};
  }
};

// The cursor's window start and the seqs of the backlog's log frames.
struct Opening {
  std::int64_t window_start = 0;
  std::vector<std::int64_t> backlog;
  json cursor;
};
Opening opening_of(const std::string& text) {
  Opening out;
  for (const Frame& frame : frames_of(text)) {
    if (frame.event == "cursor") {
      out.cursor = json::parse(frame.data, nullptr, false);
      out.window_start = out.cursor.value("window_start", std::int64_t{-1});
    }
    if (frame.event == "log") out.backlog.push_back(*frame.id);
  }
  return out;
}

TEST_F(Events, EachModeOpensOnItsBacklog) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> last_event_id;
    std::int64_t window_start;
    std::int64_t first;  // the backlog's first seq; 0: empty
    bool window = false;
  };
  const std::vector<Case> cases = {
      {"two turns by default", "", std::nullopt, 11, 11},
      {"one turn", "?tail=1", std::nullopt, 21, 21},
      {"three turns: the whole log", "?tail=3", std::nullopt, 1, 1},
      {"tail 0", "?tail=0", std::nullopt, 1, 1},
      {"tail -3", "?tail=-3", std::nullopt, 1, 1},
      {"from", "?from_seq=5&window=bogus", std::nullopt, 5, 5},
      {"from above the head", "?from_seq=99", std::nullopt, 99, 0},
      {"from 0: the whole log", "?from_seq=0", std::nullopt, 0, 1},
      {"last-event-id over from_seq", "?from_seq=1", std::string("24"), 25, 25},
      {"last-event-id above the head", "?from_seq=1", std::string("41"), 42, 0},
      {"the largest last-event-id", "", std::string("9223372036854775807"), INT64_MAX, 0},
      {"the smallest last-event-id", "", std::string("-9223372036854775808"), INT64_MIN + 1, 1},
      {"an unusable last-event-id: window mode", "?window=items:10", std::string("abc"), -1, -1, true},
      {"a trailing space: window mode", "?window=items:10", std::string("41 "), -1, -1, true},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    AWAIT_INTO(log, log_of(router, id));
    CO_ASSERT_TRUE(log != nullptr);
    const std::vector<int> turns = {10, 20, 30};
    auto filling = fill(log, 30, turns);
    co_await std::move(filling);
    const std::string base = "/api/v1/sessions/" + id + "/events";
    for (const auto& c : cases) {
      http::HeaderFields headers;
      if (c.last_event_id) headers.push_back(http::HeaderField{std::string("last-event-id"), *c.last_event_id});
      AWAIT_INTO(got, attach(router, base + c.query, headers));
      EXPECT_EQ(got.first, 200u) << c.name << ": " << got.second;
      const Opening opening = opening_of(got.second);
      if (c.window) {
        EXPECT_TRUE(opening.cursor.contains("page_start")) << c.name << ": " << opening.cursor;
        continue;
      }
      EXPECT_FALSE(opening.cursor.contains("page_start")) << c.name;
      EXPECT_EQ(opening.window_start, c.window_start) << c.name;
      EXPECT_EQ(opening.cursor.value("head", -1), 30) << c.name;
      if (c.first == 0) {
        EXPECT_TRUE(opening.backlog.empty()) << c.name;
      } else {
        CO_ASSERT_TRUE(!opening.backlog.empty());
        EXPECT_EQ(opening.backlog.front(), c.first) << c.name;
        EXPECT_EQ(opening.backlog.back(), 30) << c.name;
      }
    }
  });
}

TEST_F(Events, AWindowIsTheNewestTranscriptPageAndABadOneIsRefused) {
  support::testing::LogCapture captured("info");
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    const std::string base = "/api/v1/sessions/" + id + "/events";
    // On an empty log: start 1, head 0, no refs, nothing below.
    AWAIT_INTO(empty, attach(router, base + "?window=items:0"));
    EXPECT_EQ(empty.first, 200u);
    const Opening opening = opening_of(empty.second);
    EXPECT_EQ(opening.cursor.dump(), R"({"has_more":false,"head":0,"page_start":1,"window_start":1})");
    EXPECT_NE(empty.second.find("event: refs\ndata: []\n\n"), std::string::npos) << empty.second;
    EXPECT_TRUE(opening.backlog.empty());
    const auto attached = captured.matching("sse attach");
    CO_ASSERT_TRUE(attached.size() == 1u);
    for (const std::string& field :
         {"session_id=" + id, std::string("from_seq=1"), std::string("head=0"),
          std::string("resumed=false"), std::string("window=1"), std::string("backlog=0")}) {
      EXPECT_NE(attached[0].find(field), std::string::npos) << attached[0];
    }

    for (const char* bad : {"items:-1", "items:", "items:+", "items:%205", "Items:5", "rows:5"}) {
      AWAIT_INTO(refused, attach(router, base + "?window=" + bad));
      EXPECT_EQ(refused.first, 400u) << bad;
      EXPECT_TRUE(refused.second.starts_with("window must be items:<n>, not ")) << refused.second;
    }
    AWAIT_INTO(space, attach(router, base + "?window=items:%205"));
    EXPECT_EQ(space.second, "window must be items:<n>, not items: 5");

    // The session is looked up first.
    AWAIT_INTO(unknown, attach(router, std::string("/api/v1/sessions/") + kUnknownSession +
                                           "/events?window=rows:5"));
    EXPECT_EQ(unknown.first, 404u);
    EXPECT_EQ(unknown.second, std::string("unknown session ") + kUnknownSession);

    // HEAD answers the attach's head and drops the stream at once.
    ScriptedBody none;
    AWAIT_INTO(head, send(router, request("HEAD", base), none));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_FALSE(head.had_body);
  });
}

// An actor that cannot answer is the attach's failure, before any frame.
TEST_F(Events, AFailedAskForTheSessionsStateIsAnsweredBeforeAnyFrame) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    const support::Uuid uuid = support::Uuid::parse(id).value();
    AWAIT_INTO(found, router.state().engine->lookup_open(uuid));
    CO_ASSERT_TRUE(found.has_value());
    auto stopping = (*found)->stop_and_wait();
    co_await std::move(stopping);
    AWAIT_INTO(refused, attach(router, "/api/v1/sessions/" + id + "/events"));
    EXPECT_EQ(refused.first, 500u);
    EXPECT_EQ(refused.second, "session harness actor is not running");
  });
}

// Deleting the session ends its open stream; a new attach finds no session.
TEST_F(Events, DeletingTheSessionEndsItsStream) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    const std::string base = "/api/v1/sessions/" + id;
    ScriptedBody none;
    auto handling = router.handle(request("GET", base + "/events"), none);
    auto response = co_await std::move(handling);
    CO_ASSERT_TRUE(response.head.status == 200u && response.body != nullptr);
    AWAIT_INTO(opening, stream_reading::pull_until(*response.body, "event: turn"));
    EXPECT_NE(opening.find("event: turn"), std::string::npos) << opening;

    AWAIT_INTO(deleted, send_text(router, request("DELETE", base)));
    EXPECT_EQ(deleted.status, 204u) << deleted.body;
    AWAIT_INTO(rest, stream_reading::pull_until(*response.body, "<never>"));
    AWAIT_INTO(end, stream_reading::pull(*response.body));
    EXPECT_EQ(end, "<end>") << "the stream went on after its session was deleted: " << rest;
    AWAIT_INTO(again, attach(router, base + "/events"));
    EXPECT_EQ(again.first, 404u);
    EXPECT_EQ(again.second, "unknown session " + id);
  });
}

// A reimport rebuilds the log as a new generation above the head. An open
// stream is told by `reset` with the generation's start and ends; the
// rebuilt events are never sent live (a fresh attach reads them from the
// store).
TEST_F(Events, AReimportResetsAnOpenStreamWithoutSendingTheRebuiltEvents) {
  run_router([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(id, create(router));
    const std::string base = "/api/v1/sessions/" + id;
    const auto transcript = work_dir() / "adopted.jsonl";
    {
      std::ofstream out(transcript);
      json parent = nullptr;
      for (int i = 0; i < 3; ++i) {
        const std::string uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
        out << json{{"type", "user"},
                    {"uuid", uuid},
                    {"parentUuid", parent},
                    {"timestamp", "2025-06-01T10:00:00Z"},
                    {"message", {{"role", "user"}, {"content", "line " + std::to_string(i)}}}}
                   .dump()
            << "\n";
        parent = uuid;
      }
    }
    json adopt{{"jsonl_path", transcript.string()}, {"interval_ms", 3600000}};
    AWAIT_INTO(adopted, send_text(router, request("POST", base + "/adopt", json_headers()), adopt.dump()));
    CO_ASSERT_TRUE(adopted.status == 204u);

    ScriptedBody none;
    auto handling = router.handle(request("GET", base + "/events?from_seq=1"), none);
    auto response = co_await std::move(handling);
    CO_ASSERT_TRUE(response.head.status == 200u && response.body != nullptr);
    AWAIT_INTO(opening, stream_reading::pull_until(*response.body, "event: turn"));
    CO_ASSERT_TRUE(opening.find("event: turn") != std::string::npos);

    AWAIT_INTO(reimported, send_text(router, request("POST", base + "/reimport")));
    CO_ASSERT_TRUE(reimported.status == 200u);
    const std::int64_t start = json::parse(reimported.body).value("generation_start", std::int64_t{-1});
    CO_ASSERT_TRUE(start > 0);

    // What the stream sends after its opening: log frames of the adopted
    // lines (below the generation) at most, then the reset, then its end.
    AWAIT_INTO(rest, stream_reading::pull_until(*response.body, "event: reset"));
    AWAIT_INTO(end, stream_reading::pull(*response.body));
    EXPECT_EQ(end, "<end>");
    const auto frames = frames_of(rest);
    CO_ASSERT_TRUE(!frames.empty());
    EXPECT_EQ(frames.back().event, "reset");
    const json reset{{"generation_start", start}};
    EXPECT_EQ(frames.back().data, reset.dump());
    for (const Frame& frame : frames) {
      if (frame.event == "log") {
        EXPECT_LT(*frame.id, start) << "a rebuilt event was sent live: " << rest;
      } else if (frame.event == "turn") {
        EXPECT_TRUE(frame.data.starts_with(R"({"active":false,"compacting":false,)")) << frame.data;
      }
    }

    AWAIT_INTO(fresh, attach(router, base + "/events?from_seq=" + std::to_string(start)));
    EXPECT_EQ(fresh.first, 200u);
    const Opening rebuilt = opening_of(fresh.second);
    CO_ASSERT_TRUE(!rebuilt.backlog.empty());
    EXPECT_EQ(rebuilt.backlog.front(), start);
  });
}

// ---- over the local HTTP/1.1 server

// The seqs of the log frames in a chunked stream read so far.
std::vector<std::int64_t> log_seqs(std::string_view raw) {
  std::vector<std::int64_t> out;
  for (const Frame& frame : frames_of(dechunk(raw))) {
    if (frame.event == "log") out.push_back(*frame.id);
  }
  return out;
}

class EventsOverHttp : public Events {
 protected:
  // Runs `body` with the router served on 127.0.0.1 and a session whose log
  // the test appends to.
  void serve(std::function<awaitable<void>(std::uint16_t, std::string,
                                           std::shared_ptr<session_log::SessionLog>)>
                 body) {
    run_router([&](api::Router& router) -> awaitable<void> {
      std::shared_ptr<api::Router> shared(&router, [](auto*) {});
      auto executor = co_await boost::asio::this_coro::executor;
      auto started = http::Server::start(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}, shared);
      CO_ASSERT_TRUE(started.has_value());
      auto server = std::move(started).value();
      AWAIT_INTO(id, create(router));
      AWAIT_INTO(log, log_of(router, id));
      co_await body(server->local_endpoint().port(), "/api/v1/sessions/" + id + "/events", log);
      server->close_all();
      auto finishing = server->finished();
      co_await std::move(finishing);
    });
  }
};

// Each log frame reaches the socket before the next event is even made.
TEST_F(EventsOverHttp, FramesReachARawSocketOneByOneAsTheyAreMade) {
  serve([&](std::uint16_t port, std::string path,
            std::shared_ptr<session_log::SessionLog> log) -> awaitable<void> {
    auto client = [port, path, log] {
      http::testing::RawClient raw(port);
      raw.send(http::testing::get_request(path + "?from_seq=1"));
      EXPECT_TRUE(raw.read_until_text("event: turn"));
      EXPECT_NE(raw.received().find("content-type: text/event-stream"), std::string::npos);
      EXPECT_NE(raw.received().find("Transfer-Encoding: chunked"), std::string::npos) << raw.received();
      for (std::int64_t seq = 1; seq <= 5; ++seq) {
        auto appended = log->append(std::nullopt, payload::Interrupted{});
        EXPECT_TRUE(appended.has_value());
        const bool arrived = raw.read_until(
            [seq](const std::string& text) { return log_seqs(text).size() == static_cast<std::size_t>(seq); });
        EXPECT_TRUE(arrived) << "frame " << seq << " did not arrive on its own";
      }
      EXPECT_EQ(log_seqs(raw.received()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
      return 0;
    };
    co_await support::blocking(std::move(client));
  });
}

// During a long run of commits, connections are cut at random points and
// each new one resumes from the last log frame it saw: put together, every
// row arrives once and in order.
constexpr int kCutRunEvents = 400;

TEST_F(EventsOverHttp, ACutConnectionResumesWithLastEventIdWithoutGapOrRepeat) {
  constexpr int kEvents = kCutRunEvents;
  serve([&](std::uint16_t port, std::string path,
            std::shared_ptr<session_log::SessionLog> log) -> awaitable<void> {
    std::thread writer([&] {
      for (int i = 0; i < kEvents; ++i) {
        EXPECT_TRUE(log->append(std::nullopt, payload::Interrupted{}).has_value());
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto reader = [port, path] {
      std::vector<std::int64_t> seen;
      std::mt19937 random(7);
      int connections = 0;
      while ((seen.empty() || seen.back() < kCutRunEvents) && connections < 200) {
        ++connections;
        http::testing::RawClient raw(port);
        std::string extra;
        if (!seen.empty()) extra = "Last-Event-ID: " + std::to_string(seen.back()) + "\r\n";
        raw.send(http::testing::get_request(path + "?from_seq=1", extra));
        // Cut after a random number of new log frames (or when no more come).
        const std::size_t cut = 1 + random() % 60;
        raw.read_until([&](const std::string& text) { return log_seqs(text).size() >= cut; },
                       std::chrono::milliseconds(500));
        for (std::int64_t seq : log_seqs(raw.received())) seen.push_back(seq);
      }
      return seen;
    };
    AWAIT_INTO(seen, support::blocking(std::move(reader)));
    writer.join();
    std::vector<std::int64_t> expected(kEvents);
    for (int i = 0; i < kEvents; ++i) expected[i] = i + 1;
    EXPECT_EQ(seen, expected);
  });
}

// `curl -N` prints each frame as it comes, long before the stream ends.
TEST_F(EventsOverHttp, CurlSeesEachFrameAsItIsWritten) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  serve([&](std::uint16_t port, std::string path,
            std::shared_ptr<session_log::SessionLog> log) -> awaitable<void> {
    auto client = [port, path, log] {
      // The shell prints its pid and becomes curl, so curl can be stopped.
      const std::string command = "echo $$; exec curl -N -s --max-time 20 'http://127.0.0.1:" +
                                  std::to_string(port) + path + "?from_seq=1'";
      FILE* curl = ::popen(command.c_str(), "r");
      EXPECT_NE(curl, nullptr);
      if (!curl) return 0;
      std::vector<std::string> ids;
      char line[65536];
      const pid_t pid = std::fgets(line, sizeof line, curl) ? std::atoi(line) : 0;
      while (ids.size() < 3 && std::fgets(line, sizeof line, curl)) {
        const std::string text(line);
        if (text == "event: turn\n" || text.starts_with("id: ")) {
          if (text.starts_with("id: ")) ids.push_back(text.substr(4, text.size() - 5));
          // The next event is made only once curl has shown this one.
          EXPECT_TRUE(log->append(std::nullopt, payload::Interrupted{}).has_value());
        }
      }
      EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
      if (pid > 0) ::kill(pid, SIGTERM);
      ::pclose(curl);
      return 0;
    };
    co_await support::blocking(std::move(client));
  });
}

// One client stops reading during a long run of large events: the log's
// appends never wait for it, the other client gets every frame, the stalled
// stream ends (it falls behind the log or a write passes the server's bound),
// and the stalled client, re-attaching, gets every frame it missed once.
constexpr int kStalledRunEvents = 1500;
// The server's write bound in that run: long enough that an append waiting
// for the stalled stream stands out from a slow commit on a loaded machine
// (seen to take 3.8 s).
constexpr auto kStalledWriteBound = std::chrono::seconds(12);

// Whether the last event's log frame has arrived whole (parsed only once its
// id is there: the stream is megabytes long).
bool has_last_frame(const std::string& received) {
  if (received.find("id: " + std::to_string(kStalledRunEvents) + "\n") == std::string::npos) return false;
  const auto seqs = log_seqs(received);
  return !seqs.empty() && seqs.back() == kStalledRunEvents;
}

TEST_F(EventsOverHttp, AStalledClientNeitherSlowsTheSessionNorOtherClients) {
  constexpr int kEvents = kStalledRunEvents;
  const std::string text(8000, 'x');
  run_router([&](api::Router& router) -> awaitable<void> {
    std::shared_ptr<api::Router> shared(&router, [](auto*) {});
    auto executor = co_await boost::asio::this_coro::executor;
    http::ServerLimits limits;
    limits.write_deadline = kStalledWriteBound;
    auto started = http::Server::start(executor, {boost::asio::ip::make_address("127.0.0.1"), 0},
                                       shared, limits);
    CO_ASSERT_TRUE(started.has_value());
    auto server = std::move(started).value();
    const auto port = server->local_endpoint().port();
    AWAIT_INTO(id, create(router));
    AWAIT_INTO(log, log_of(router, id));
    const std::string path = "/api/v1/sessions/" + id + "/events?from_seq=1";

    auto run = [port, path, log, text] {
      // A small fixed receive buffer: the run (12 MB) must not fit in what
      // the kernel holds for a client that stopped reading.
      http::testing::RawClient stalled(port, 64 * 1024);
      stalled.send(http::testing::get_request(path));
      EXPECT_TRUE(stalled.read_until_text("event: turn"));
      std::vector<std::int64_t> good_seqs;
      std::thread good([&] {
        http::testing::RawClient reader(port);
        reader.send(http::testing::get_request(path));
        reader.read_until([](const std::string& received) {
          return has_last_frame(received);
        }, std::chrono::seconds(60));
        good_seqs = log_seqs(reader.received());
      });
      std::chrono::steady_clock::duration slowest{};
      for (int i = 0; i < kEvents; ++i) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(log->append(std::nullopt, payload::UserMessage{text, std::nullopt, {}, false})
                        .has_value());
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
      }
      good.join();
      std::vector<std::int64_t> all(kEvents);
      for (int i = 0; i < kEvents; ++i) all[i] = i + 1;
      EXPECT_EQ(good_seqs, all) << "the reading client lost or repeated frames";
      // An append that waited for the stalled stream would wait until the
      // server's write bound ends it; half of that bound leaves a loaded
      // machine's slow commits room.
      EXPECT_LT(slowest, kStalledWriteBound / 2);

      // The stalled stream ends: by a write past the server's bound (the
      // connection closes) or, when it fell behind the log before its writes
      // filled the socket, by its last chunk (the connection may stay open).
      const bool ended = stalled.read_until([](const std::string& received) {
        return received.ends_with("\r\n0\r\n\r\n");
      }) || stalled.closed_within(std::chrono::milliseconds(0));
      EXPECT_TRUE(ended) << "the stalled stream went on";
      std::vector<std::int64_t> seen = log_seqs(stalled.received());
      EXPECT_LT(seen.size(), static_cast<std::size_t>(kEvents));
      http::testing::RawClient again(port);
      again.send(http::testing::get_request(
          path, "Last-Event-ID: " + std::to_string(seen.empty() ? 0 : seen.back()) + "\r\n"));
      again.read_until([](const std::string& received) { return has_last_frame(received); });
      for (std::int64_t seq : log_seqs(again.received())) seen.push_back(seq);
      if (seen != all) {
        std::size_t at = 0;
        while (at < seen.size() && at < all.size() && seen[at] == all[at]) ++at;
        ADD_FAILURE() << "the re-attached client did not get each missed frame once: " << seen.size()
                      << " frames, the first difference at " << at << " ("
                      << (at < seen.size() ? seen[at] : -1) << ")";
      }
      return 0;
    };
    co_await support::blocking(std::move(run));
    server->close_all();
    auto finishing = server->finished();
    co_await std::move(finishing);
  });
}

}  // namespace
}  // namespace api_test
