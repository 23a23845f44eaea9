// The event stream on the bytes it yields, fed by channels the test owns:
// the opening frames, the hold-back of deltas behind the log events they
// follow, duplicates dropped, the live sources and every way it ends.

#include "darezazivuv/api/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "claude-agent-sdk/decode.hpp"
#include "darezazivuv/api/event_frames.hpp"
#include "darezazivuv/api/tests/stream_reading.hpp"
#include "support/tests/log_capture.hpp"
#include "support/tests/run_bounded.hpp"

namespace event_stream_test {
namespace {

namespace api = darezazivuv::api;
namespace asio = boost::asio;
using asio::awaitable;
using session_engine::harness::LiveUpdate;
using namespace std::chrono_literals;

const support::Uuid kSession = support::Uuid::parse("0192e4a1-7b3c-7def-8a12-3456789abcde").value();
const support::Uuid kOther = support::Uuid::parse("0192e4a1-7b3c-7def-8a12-3456789abcdf").value();

session_log::LogEvent event(std::int64_t seq) {
  return {seq, std::nullopt, "2026-03-01T12:00:00+00:00", session_log::payload::Interrupted{}};
}

std::string log_frame(std::int64_t seq) {
  std::string out;
  api::append_log_frame(out, event(seq));
  return out;
}

LiveUpdate delta(std::int64_t last_seq, const std::string& text = "d") {
  return {claude::decode_event({{"type", "system"}, {"subtype", "note"}, {"text", text}}), last_seq};
}

std::string delta_frame(std::int64_t, const std::string& text = "d") {
  return "event: delta\ndata: {\"type\":\"system\",\"subtype\":\"note\",\"text\":\"" + text + "\"}\n\n";
}

// The senders a stream's subscriptions come from.
struct Sources {
  support::BroadcastSender<session_log::SharedEvent> log{256};
  support::WatchSender<std::int64_t> generation{1};
  support::BroadcastSender<LiveUpdate> deltas{1024};
  support::WatchSender<bool> reimporting{false};
  support::BroadcastSender<session_log::TitleChange> titles{64};
  support::WatchSender<bool> shutdown{false};

  api::AttachStart start(std::vector<session_log::LogEvent> backlog = {},
                         std::optional<api::AttachPage> page = std::nullopt) {
    api::AttachStart s{kSession,
                       1,
                       0,
                       std::move(page),
                       std::move(backlog),
                       {},
                       {},
                       false,
                       log.subscribe(),
                       generation.subscribe(),
                       deltas.subscribe(),
                       reimporting.subscribe(),
                       titles.subscribe(),
                       shutdown.subscribe()};
    return s;
  }
  void commit(std::int64_t seq) { log.send(std::make_shared<const session_log::LogEvent>(event(seq))); }
};

using stream_reading::pull;
using stream_reading::pull_until;

class EventStream : public ::testing::Test {
 protected:
  void run(std::function<awaitable<void>()> body) {
    support::testing::spawn_checked(ioc_, body());
    support::testing::run_bounded(ioc_, 1);
  }
  asio::io_context ioc_;
  Sources sources_;
};

const std::string kEmptySnapshot =
    R"({"streams":[],"compacting":false,"reimporting":false,"background_tasks":[],"task_progress":[]})";

TEST_F(EventStream, OpensWithCursorApprovalsBacklogSnapshotAndTurn) {
  run([&]() -> awaitable<void> {
    auto start = sources_.start({event(3), event(4)});
    start.window_start = 3;
    start.head = 4;
    start.active = true;
    start.approvals.push_back({"r1", "Bash", std::nullopt, std::nullopt, {{"command", "ls"}},
                               std::nullopt, std::nullopt, std::nullopt, true});
    auto body = api::event_stream(std::move(start));
    AWAIT_INTO(got, pull_until(*body, "event: turn"));
    EXPECT_EQ(got,
              "event: cursor\ndata: {\"head\":4,\"window_start\":3}\n\n"
              "event: approvals\ndata: [{\"request_id\":\"r1\",\"tool_name\":\"Bash\",\"input\":"
              "{\"command\":\"ls\"},\"requires_user_interaction\":true}]\n\n" +
                  log_frame(3) + log_frame(4) + "event: snapshot\ndata: " + kEmptySnapshot +
                  "\n\nevent: turn\ndata: {\"active\":true,\"compacting\":false,\"reimporting\":false}\n\n");
    EXPECT_TRUE(log_frame(3).starts_with("id: 3\nevent: log\ndata: {\"seq\":3,")) << log_frame(3);
  });
}

TEST_F(EventStream, AWindowOpensOnItsPageAndCountsItsHeadAsSent) {
  run([&]() -> awaitable<void> {
    auto start = sources_.start({event(38)}, api::AttachPage{{event(2)}, true, 40});
    start.window_start = 38;
    start.head = 40;
    auto body = api::event_stream(std::move(start));
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    EXPECT_TRUE(opening.starts_with(
        "event: cursor\ndata: {\"has_more\":true,\"head\":40,\"page_start\":38,\"window_start\":38}\n\n"
        "event: refs\ndata: [{\"seq\":2,"))
        << opening;
    EXPECT_NE(opening.find("event: approvals\ndata: []\n\n" + log_frame(38)), std::string::npos);
    // Committed between the subscription and the page read: already counted.
    sources_.commit(40);
    sources_.commit(41);
    AWAIT_INTO(live, pull(*body));
    EXPECT_EQ(live, log_frame(41));
  });
}

TEST_F(EventStream, ALiveEventAlreadyInTheBacklogIsSentOnce) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start({event(11), event(12)}));
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.commit(12);
    sources_.commit(13);
    AWAIT_INTO(live, pull(*body));
    EXPECT_EQ(live, log_frame(13));
  });
}

TEST_F(EventStream, FromAboveTheHeadEveryLiveEventIsSent) {
  run([&]() -> awaitable<void> {
    auto start = sources_.start();
    start.window_start = 50;
    start.head = 10;
    auto body = api::event_stream(std::move(start));
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.commit(11);
    AWAIT_INTO(live, pull(*body));
    EXPECT_EQ(live, log_frame(11));
  });
}

// Last sent 49; deltas stamped 50, 50 and 51 wait for their log events.
TEST_F(EventStream, DeltasWaitForTheLogEventsTheyFollow) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start({event(49)}));
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.deltas.send(delta(49, "now"));
    AWAIT_INTO(at_once, pull(*body));
    EXPECT_EQ(at_once, delta_frame(49, "now")) << "a delta at the last sent seq waits for nothing";

    sources_.deltas.send(delta(50, "a"));
    sources_.deltas.send(delta(50, "b"));
    sources_.deltas.send(delta(51, "c"));
    AWAIT_INTO(held, pull(*body, stream_reading::kQuiet));
    EXPECT_EQ(held, "");
    sources_.commit(50);
    AWAIT_INTO(after_50, pull(*body));
    EXPECT_EQ(after_50, log_frame(50) + delta_frame(50, "a") + delta_frame(50, "b"));
    sources_.commit(51);
    AWAIT_INTO(after_51, pull(*body));
    EXPECT_EQ(after_51, log_frame(51) + delta_frame(51, "c"));
    // Nothing held: a delta at the last sent seq goes at once.
    sources_.deltas.send(delta(51, "e"));
    AWAIT_INTO(last, pull(*body));
    EXPECT_EQ(last, delta_frame(51, "e"));
  });
}

// A delta published before a log event is committed is already waiting when
// that event arrives, and goes first, even when both are ready at once.
TEST_F(EventStream, AReadyLogEventCollectsTheDeltasPublishedBeforeIt) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start({event(5)}));
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.deltas.send(delta(5, "before"));
    sources_.commit(6);
    sources_.deltas.send(delta(6, "after"));
    AWAIT_INTO(got, pull(*body));
    EXPECT_EQ(got, delta_frame(5, "before") + log_frame(6) + delta_frame(6, "after"));
  });
}

TEST_F(EventStream, TitlesOfThisSessionAndTheReimportingFlagAreFrames) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start());
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.titles.send({kOther, "not ours"});
    AWAIT_INTO(other, pull(*body, stream_reading::kQuiet));
    EXPECT_EQ(other, "");
    sources_.titles.send({kSession, "Ours \"quoted\""});
    AWAIT_INTO(ours, pull(*body));
    EXPECT_EQ(ours, "event: title\ndata: {\"title\":\"Ours \\\"quoted\\\"\"}\n\n");
    sources_.reimporting.send(true);
    AWAIT_INTO(turn, pull(*body));
    EXPECT_EQ(turn, "event: turn\ndata: {\"active\":false,\"compacting\":false,\"reimporting\":true}\n\n");
  });
}

TEST_F(EventStream, ANewGenerationIsTheLastFrame) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start());
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    // A log event ready at the same time goes first; the reset is the last frame.
    sources_.generation.send(57);
    sources_.commit(58);
    AWAIT_INTO(reset, pull(*body));
    EXPECT_EQ(reset, log_frame(58) + "event: reset\ndata: {\"generation_start\":57}\n\n");
    sources_.commit(59);
    AWAIT_INTO(end, pull(*body));
    EXPECT_EQ(end, "<end>");
  });
}

// Read on the steady clock, which a timer never runs ahead of: a comment
// comes no sooner than a whole interval after the stream's last write,
// however late a loaded machine delivers it, so only lower bounds are
// checked and every wait is generous.
TEST_F(EventStream, AKeepAliveCommentFollowsSilenceAndEveryWriteRestartsIt) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kInterval = 400ms;
  run([&]() -> awaitable<void> {
    const auto made = Steady::now();
    auto body = api::event_stream(sources_.start(), {.keep_alive = kInterval});
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    AWAIT_INTO(first, pull(*body));
    EXPECT_EQ(first, ":\n\n");
    EXPECT_GE(Steady::now() - made, kInterval);

    // Half an interval after the comment, a frame: the next comment is a
    // whole interval after that frame, not after the comment.
    asio::steady_timer pause(co_await asio::this_coro::executor, kInterval / 2);
    co_await pause.async_wait(asio::use_awaitable);
    const auto before_frame = Steady::now();
    sources_.commit(1);
    AWAIT_INTO(written, pull(*body));
    EXPECT_EQ(written, log_frame(1));
    AWAIT_INTO(second, pull(*body));
    EXPECT_EQ(second, ":\n\n");
    EXPECT_GE(Steady::now() - before_frame, kInterval);
  });
}

TEST_F(EventStream, EachWayOfEndingEndsIt) {
  struct Case {
    const char* name;
    std::function<void(Sources&)> before;  // before the stream is made
    std::function<void(Sources&)> live;    // once it is live
    std::string expected;                  // what follows the opening
    bool opens = true;  // the opening is written (and the end is logged)
  };
  const std::vector<Case> cases = {
      {"shutdown before the first frame", [](Sources& s) { s.shutdown.send(true); }, {}, "<end>",
       false},
      {"shutdown in the live phase", {}, [](Sources& s) { s.shutdown.send(true); }, "<end>"},
      {"the log fell behind",
       {},
       [](Sources& s) {
         for (int seq = 1; seq <= 300; ++seq) s.commit(seq);
       },
       "<end>"},
      {"held deltas over the cap",
       {},
       [](Sources& s) {
         for (int i = 0; i < 3; ++i) s.deltas.send(delta(9));
       },
       "<end>"},
      // A fresh sender in its place drops the one the stream listens to.
      {"the shutdown flag's sender gone", {},
       [](Sources& s) { s.shutdown = support::WatchSender<bool>(false); }, "<end>"},
      {"the log closed", {},
       [](Sources& s) { s.log = support::BroadcastSender<session_log::SharedEvent>(256); }, "<end>"},
      {"the deltas closed", {},
       [](Sources& s) { s.deltas = support::BroadcastSender<LiveUpdate>(1024); }, "<end>"},
      {"the titles closed", {},
       [](Sources& s) { s.titles = support::BroadcastSender<session_log::TitleChange>(64); }, "<end>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::testing::LogCapture log("info");
    Sources sources;
    if (c.before) c.before(sources);
    run([&]() -> awaitable<void> {
      auto body = api::event_stream(sources.start(), {.held_deltas = 2});
      if (c.opens) {
        AWAIT_INTO(opening, pull_until(*body, "event: turn"));
        EXPECT_TRUE(opening.ends_with("\n\n")) << opening;
      }
      if (c.live) c.live(sources);
      AWAIT_INTO(end, pull(*body));
      EXPECT_EQ(end, c.expected);
    });
    ioc_.restart();
    const auto ended = log.matching("sse stream ended");
    EXPECT_EQ(ended.size(), c.opens ? 1u : 0u) << log.text();
    if (!ended.empty()) {
      EXPECT_NE(ended[0].find("session_id=" + kSession.to_string()), std::string::npos) << ended[0];
      EXPECT_NE(ended[0].find("last_seq=0"), std::string::npos) << ended[0];
    }
  }
}

// The generation and the reimporting flag are only watched: their senders
// going away changes nothing, and the stream goes on.
TEST_F(EventStream, AGenerationOrReimportingFlagWhoseSenderIsGoneIsIgnored) {
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start());
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    sources_.generation = support::WatchSender<std::int64_t>(0);
    sources_.reimporting = support::WatchSender<bool>(false);
    AWAIT_INTO(quiet, pull(*body, stream_reading::kQuiet));
    EXPECT_EQ(quiet, "");
    sources_.commit(1);
    AWAIT_INTO(live, pull(*body));
    EXPECT_EQ(live, log_frame(1));
  });
}

// Deltas and title changes a stream was too slow for are lost to it alone:
// it goes on with the ones kept, where only the log's lag would end it.
// Missed deltas are skipped where they are read alone and where a log event
// collects them.
TEST_F(EventStream, MissedDeltasAndTitlesAreSkippedAndTheStreamGoesOn) {
  struct Seen {
    std::vector<std::string> deltas;
    std::vector<std::string> titles;
    std::vector<std::int64_t> logs;
  };
  auto seen_in = [](const std::string& text) {
    Seen seen;
    for (const auto& frame : stream_reading::frames_of(text)) {
      const auto data = nlohmann::json::parse(frame.data);
      if (frame.event == "delta") seen.deltas.push_back(data.value("text", ""));
      if (frame.event == "title") seen.titles.push_back(data.value("title", ""));
      if (frame.event == "log") seen.logs.push_back(*frame.id);
    }
    return seen;
  };
  run([&]() -> awaitable<void> {
    auto body = api::event_stream(sources_.start());
    AWAIT_INTO(opening, pull_until(*body, "event: turn"));
    // 76 more deltas and 6 more titles than their channels keep.
    for (int i = 0; i < 1100; ++i) sources_.deltas.send(delta(0, std::to_string(i)));
    for (int i = 0; i < 70; ++i) sources_.titles.send({kSession, "t" + std::to_string(i)});
    AWAIT_INTO(alone, pull_until(*body, R"({"title":"t69"})"));
    const Seen first = seen_in(alone);
    CO_ASSERT_TRUE(first.deltas.size() == 1024u);
    EXPECT_EQ(first.deltas.front(), "76");
    EXPECT_EQ(first.deltas.back(), "1099");
    CO_ASSERT_TRUE(first.titles.size() == 64u);
    EXPECT_EQ(first.titles.front(), "t6");

    // Deltas waiting for a log event, more than the channel keeps.
    for (int i = 0; i < 1100; ++i) sources_.deltas.send(delta(1, std::to_string(i)));
    sources_.commit(1);
    AWAIT_INTO(collected, pull_until(*body, R"("text":"1099")"));
    const Seen second = seen_in(collected);
    EXPECT_EQ(second.logs, std::vector<std::int64_t>{1});
    CO_ASSERT_TRUE(second.deltas.size() == 1024u);
    EXPECT_EQ(second.deltas.front(), "76");

    sources_.commit(2);
    AWAIT_INTO(after, pull(*body));
    EXPECT_EQ(after, log_frame(2));
  });
}

// The shutdown flag during the backlog: the frames before it were sent, none after.
TEST_F(EventStream, ShutdownDuringTheBacklogStopsBeforeTheNextEvent) {
  run([&]() -> awaitable<void> {
    std::vector<session_log::LogEvent> backlog;
    for (int seq = 1; seq <= 2000; ++seq) backlog.push_back(event(seq));
    auto body = api::event_stream(sources_.start(std::move(backlog)), {.batch_bytes = 1024});
    AWAIT_INTO(first, pull(*body));
    EXPECT_TRUE(first.starts_with("event: cursor")) << first;
    sources_.shutdown.send(true);
    AWAIT_INTO(end, pull(*body));
    EXPECT_EQ(end, "<end>");
  });
}

TEST(EventFrames, AValueThatCannotBeWrittenIsSentAsNull) {
  // A system event holding an array has no object form.
  const auto event = claude::decode_event(nlohmann::json::array({"system", 1}));
  EXPECT_EQ(api::delta_data(event), "null");
}

}  // namespace
}  // namespace event_stream_test
