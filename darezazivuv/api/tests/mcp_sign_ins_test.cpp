// The codex side of an MCP sign-in: what a start records, and a callback
// checked against the record and replayed to a listener the test runs on
// 127.0.0.1, the registry's clock held by the test.

#include "darezazivuv/api/mcp_sign_ins.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "session-engine/tests/agent_processes.hpp"
#include "support/tests/http_test_server.hpp"

namespace mcp_sign_ins_test {
namespace {

namespace api = darezazivuv::api;
using namespace std::chrono_literals;

const support::Uuid kSession = support::Uuid::parse("0192e4a1-7b3c-7def-8a12-3456789abcde").value();
// Differs from kSession only in its last group, for entries that are keyed apart by session.
const support::Uuid kOtherSession =
    support::Uuid::parse("0192e4a1-7b3c-7def-8a12-000000000001").value();

// Codex's authorization address naming `redirect` (percent-encoded, as an
// authorization server's address carries it) and `state`.
std::string auth_url(const std::string& redirect, const std::string& state = "s1") {
  std::string encoded;
  for (unsigned char c : redirect) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      static const char* digits = "0123456789ABCDEF";
      encoded += '%';
      // High nibble, then low nibble: ':' (0x3A) gives "%3A".
      encoded += digits[c >> 4];
      encoded += digits[c & 15];
    }
  }
  // Only redirect_uri and state vary; the other parameters are fixed filler.
  return "https://auth.example/authorize?response_type=code&client_id=c&redirect_uri=" + encoded +
         "&state=" + state + "&code_challenge=x";
}

// The answer a callback gets: the check's refusal, or the replay's outcome
// (status 204 when it passed), as the endpoint gives them.
api::ErrorAnswer complete(api::CodexSignIns& sign_ins, const support::Clock& clock,
                          const std::string& pasted,
                          const support::Uuid& session = kSession,
                          const std::string& server = "srv") {
  // Either a refusal, or the URL to replay, which is returned as a string.
  auto taken = api::take_codex_sign_in(sign_ins, clock, session, server, pasted);
  if (auto* refused = std::get_if<api::ErrorAnswer>(&taken)) return *refused;
  boost::asio::io_context ioc;
  // The replay runs on its own io_context until it is done; the future then yields its result, or
  // rethrows what the coroutine threw.
  auto replayed = boost::asio::co_spawn(ioc, api::replay_to_codex(std::get<std::string>(taken)),
                                        boost::asio::use_future);
  ioc.run();
  auto failed = replayed.get();
  // No failure means the replay passed, mapped to 204 with empty text.
  return failed ? *failed : api::ErrorAnswer{204, ""};
}

bool pending(api::CodexSignIns& sign_ins, const support::Uuid& session = kSession,
             const std::string& server = "srv") {
  // `pending` is shared with the registry's functions, so it is read only under the registry's own
  // mutex.
  std::lock_guard lock(sign_ins.mutex);
  return sign_ins.pending.contains({session, server});
}

// Each case first records an entry for the same pair with state "old", so a refused start can be
// seen to leave that entry untouched.
TEST(CodexSignIns, AStartRecordsOnlyALoopbackListenerAndAStateAndKeepsTheOldEntryOtherwise) {
  struct Case {
    const char* name;
    std::string auth_url;
    std::string error;  // empty: recorded
    std::string redirect;  // the recorded redirect URI, written out (empty on an error)
  };
  const std::string listener = "http://127.0.0.1:1455/callback";
  // An error ending in ": " is followed by the URL parser's own text (checked below). On success,
  // an explicit :80 on http is dropped, but :9 on IPv6 stays.
  const std::vector<Case> cases = {
      {"the empty text", "", "codex's authorization URL: ", ""},
      {"no absolute URL", "/authorize?redirect_uri=x&state=s", "codex's authorization URL: ", ""},
      {"no redirect_uri", "https://auth.example/a?state=s1",
       "codex's authorization URL has no redirect_uri", ""},
      {"a redirect URI that is no URL", "https://auth.example/a?redirect_uri=%2Fcb&state=s1",
       "codex's redirect URI: ", ""},
      {"no state", "https://auth.example/a?redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fcallback",
       "codex's authorization URL has no state", ""},
      {"another host", auth_url("http://auth.example.net/cb"),
       "codex's redirect URI is not a loopback address: http://auth.example.net/cb", ""},
      {"a private address", auth_url("http://10.0.0.1:80/cb"),
       "codex's redirect URI is not a loopback address: http://10.0.0.1:80/cb", ""},
      {"a name under localhost", auth_url("http://x.localhost/cb"),
       "codex's redirect URI is not a loopback address: http://x.localhost/cb", ""},
      {"another scheme on loopback", auth_url("ftp://127.0.0.1/cb"),
       "codex's redirect URI is not a loopback address: ftp://127.0.0.1/cb", ""},
      {"percent-encoded", auth_url(listener), "", listener},
      {"written plainly", "https://a/?redirect_uri=http://localhost:80/cb&state=s1", "",
       "http://localhost/cb"},
      {"IPv6 loopback", auth_url("https://[::1]:9/cb"), "", "https://[::1]:9/cb"},
      {"anywhere in 127/8", auth_url("http://127.9.8.7:9/"), "", "http://127.9.8.7:9/"},
  };
  support::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::CodexSignIns sign_ins;
    const std::string earlier = "http://127.0.0.1:7/earlier";
    ASSERT_TRUE(
        api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(earlier, "old")));
    auto recorded = api::record_codex_sign_in(sign_ins, clock, kSession, "srv", c.auth_url);
    // Held while `entry` is read, since it refers into `pending`.
    std::lock_guard lock(sign_ins.mutex);
    const auto& entry = sign_ins.pending.at({kSession, "srv"});
    if (c.error.empty()) {
      EXPECT_TRUE(recorded) << recorded.error().full();
      EXPECT_EQ(entry.redirect_uri.text(), c.redirect);
      EXPECT_EQ(entry.state, "s1");
    } else {
      ASSERT_FALSE(recorded);
      EXPECT_TRUE(recorded.error().full().starts_with(c.error)) << recorded.error().full();
      if (c.error.ends_with(": ")) {
        EXPECT_GT(recorded.error().full().size(), c.error.size()) << "the parser's own text";
      }
      EXPECT_EQ(entry.redirect_uri.text(), earlier) << "the earlier entry stays";
      EXPECT_EQ(entry.state, "old");
    }
  }
}

TEST(CodexSignIns, ACallbackIsCheckedThenReplayedToCodexsListener) {
  std::string reply = support_test::http_reply(200, "signed in");
  support_test::HttpTestServer listener([&](const support_test::SeenRequest&) { return reply; });
  const std::string base = listener.base_url();
  const std::string redirect = base + "/callback";
  // The port one above the listener's, wrapping 65535 to 1, so it still forms a valid port.
  const std::string other_port =
      "http://127.0.0.1:" + std::to_string(listener.port() == 65535 ? 1 : listener.port() + 1);
  struct Case {
    const char* name;
    std::string pasted;
    std::chrono::seconds after = 0s;
    unsigned status;
    std::string text;
    std::string replayed;  // the target codex's listener got; empty: none
  };
  const std::string expected = "expected an address starting " + redirect;
  const std::string different = "that address is from a different sign-in; use the latest one";
  // The lifetime limit lies between 899 s (passes) and 900 s (404). A fragment is removed before
  // the replay, and the check uses only the first `state`.
  const std::vector<Case> cases = {
      {"the right address", redirect + "?code=c1&state=s1", 0s, 204, "",
       "/callback?code=c1&state=s1"},
      {"surrounded by white space", " \n" + redirect + "?state=s1&code=c\t\n", 0s, 204, "",
       "/callback?state=s1&code=c"},
      {"899 s on", redirect + "?code=c&state=s1", 899s, 204, "", "/callback?code=c&state=s1"},
      {"900 s on", redirect + "?code=c&state=s1", 900s, 404,
       "no sign-in is waiting for this server; start it again", ""},
      {"no URL", "code=c&state=s1", 0s, 400, "that is not a URL; paste the whole address", ""},
      {"another port", other_port + "/callback?code=c&state=s1", 0s, 400, expected, ""},
      {"another scheme", "https" + redirect.substr(4) + "?code=c&state=s1", 0s, 400, expected, ""},
      {"a trailing slash", redirect + "/?code=c&state=s1", 0s, 400, expected, ""},
      {"a path prefix", base + "/call?code=c&state=s1", 0s, 400, expected, ""},
      {"another host", "http://localhost:" + std::to_string(listener.port()) +
                           "/callback?code=c&state=s1",
       0s, 400, expected, ""},
      {"no state", redirect + "?code=c", 0s, 400, different, ""},
      {"another state", redirect + "?code=c&state=s2", 0s, 400, different, ""},
      {"the first of two states counts", redirect + "?state=s1&state=s2&code=c", 0s, 204, "",
       "/callback?state=s1&state=s2&code=c"},
      {"the first of two states differs", redirect + "?state=s2&state=s1&code=c", 0s, 400,
       different, ""},
      {"a fragment is not sent", redirect + "?code=c&state=s1#frag", 0s, 204, "",
       "/callback?code=c&state=s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ManualClock clock;
    api::CodexSignIns sign_ins;
    // A fresh registry and clock for each case; only the listener is shared.
    ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(redirect)));
    clock.advance(c.after);
    // The listener's log spans all cases, so only the growth from this case is compared.
    const auto seen_before = listener.seen().size();
    const auto answer = complete(sign_ins, clock, c.pasted);
    EXPECT_EQ(answer.status, c.status) << answer.text;
    EXPECT_EQ(answer.text, c.text);
    const auto seen = listener.seen();
    if (c.replayed.empty()) {
      EXPECT_EQ(seen.size(), seen_before) << "nothing was replayed";
    } else if (seen.size() == seen_before + 1) {
      EXPECT_EQ(seen.back().method, "GET");
      EXPECT_EQ(seen.back().target, c.replayed);
      EXPECT_TRUE(seen.back().body.empty());
    } else {
      ADD_FAILURE() << "the listener got " << seen.size() - seen_before << " requests";
    }
    // A checked callback removes the entry; a refused one leaves it, so the
    // right address still passes.
    if (c.status == 400) {
      EXPECT_EQ(complete(sign_ins, clock, redirect + "?code=c&state=s1").status, 204u);
    }
    // Skipped for the expired case, since an expired entry stays in the map until some start
    // removes it (see the last test).
    if (c.status != 404) {
      EXPECT_FALSE(pending(sign_ins)) << "a sign-in is replayed once";
    }
  }
}

TEST(CodexSignIns, AnExplicitDefaultPortIsTheSameAddressAsNone) {
  support::ManualClock clock;
  api::CodexSignIns sign_ins;
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv",
                                        auth_url("http://localhost/cb")));
  // The scheme and host are matched case-insensitively, and :80 equals no port on http. The URL to
  // replay is returned in the recorded, lower-case form without the port.
  auto taken = api::take_codex_sign_in(sign_ins, clock, kSession, "srv",
                                       "HTTP://LOCALHOST:80/cb?state=s1&code=c");
  ASSERT_TRUE(std::holds_alternative<std::string>(taken));
  EXPECT_EQ(std::get<std::string>(taken), "http://localhost/cb?state=s1&code=c");
}

TEST(CodexSignIns, TheListenersOwnAnswerDecidesAndARedirectIsNotFollowed) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: nothing listens
    unsigned status;
    std::string text;  // a prefix of the answer's text
  };
  const std::vector<Case> cases = {
      {"a refusal between blank lines",
       support_test::http_reply(400, "\r\n\n  no code in that address \n\n"), 400,
       "codex refused the sign-in (400 Bad Request): no code in that address"},
      {"a redirect", support_test::http_reply(302, "", {"Location: http://127.0.0.1:1/next"}), 400,
       "codex refused the sign-in (302 Found): "},
      {"bytes that are not UTF-8", support_test::http_reply(500, "bad \xff"), 400,
       "codex refused the sign-in (500 Internal Server Error): bad \xEF\xBF\xBD"},
      {"a status named by its registered phrase", support_test::http_reply(413, "big"), 400,
       "codex refused the sign-in (413 Content Too Large): big"},
      {"a status without a phrase", support_test::http_reply(599, "odd"), 400,
       "codex refused the sign-in (599 <unknown status code>): odd"},
      {"nothing listens", std::nullopt, 502, "codex's sign-in listener: GET http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own listener, returning the case's reply as given.
    auto listener = std::make_unique<support_test::HttpTestServer>(
        [&](const support_test::SeenRequest&) { return c.reply; });
    const std::string redirect = listener->base_url() + "/cb";
    // Closed before the start is recorded, so the redirect names a port where nothing listens.
    if (!c.reply) listener.reset();
    support::ManualClock clock;
    api::CodexSignIns sign_ins;
    ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(redirect)));
    const auto answer = complete(sign_ins, clock, redirect + "?code=c&state=s1");
    EXPECT_EQ(answer.status, c.status) << answer.text;
    // Checked only as a prefix, since the "nothing listens" text goes on with the port and the
    // connect error.
    EXPECT_TRUE(answer.text.starts_with(c.text)) << answer.text;
    if (listener) {
      // One request only: a 302 answer is reported as a refusal, and its Location is not fetched.
      EXPECT_EQ(listener->seen().size(), 1u) << "the redirect was not followed";
    }
    // The entry went before the replay: a retry has to start again.
    EXPECT_EQ(complete(sign_ins, clock, redirect + "?code=c&state=s1").status, 404u);
  }
}

// Codex's listener is on this machine: the replay reaches it directly,
// whatever proxy the environment names.
TEST(CodexSignIns, TheReplayPassesByAnyProxy) {
  support_test::HttpTestServer listener(
      [](const support_test::SeenRequest&) { return support_test::http_reply(200, "signed in"); });
  support_test::HttpTestServer proxy(
      [](const support_test::SeenRequest&) { return support_test::http_reply(200, "proxied"); });
  using session_engine::testing::ScopedEnv;
  // Both proxy variables point at a second server, and both no_proxy forms are unset, so nothing
  // in the environment exempts loopback.
  ScopedEnv http_proxy("http_proxy", proxy.base_url()), all_proxy("all_proxy", proxy.base_url()),
      no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  support::ManualClock clock;
  api::CodexSignIns sign_ins;
  const std::string redirect = listener.base_url() + "/cb";
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(redirect)));
  EXPECT_EQ(complete(sign_ins, clock, redirect + "?code=c&state=s1").status, 204u);
  EXPECT_EQ(listener.seen().size(), 1u);
  EXPECT_TRUE(proxy.seen().empty());
}

// Callbacks taken on several threads at once for one sign-in: exactly one
// gets it, however often it is tried.
TEST(CodexSignIns, OfCallbacksRacingOnSeveralThreadsOneTakesTheSignIn) {
  // Many rounds let a rare interleaving show up; each round records the sign-in anew.
  constexpr int kRounds = 200, kThreads = 4;
  const std::string redirect = "http://127.0.0.1:1455/cb";
  support::ManualClock clock;
  api::CodexSignIns sign_ins;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(redirect)));
    std::atomic<int> taken{0};
    // All four threads wait here and start together, so their takes overlap as much as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto got = api::take_codex_sign_in(sign_ins, clock, kSession, "srv",
                                           redirect + "?code=c&state=s1");
        // Only a string result is a successful take; the counter is atomic because all threads
        // bump it.
        if (std::holds_alternative<std::string>(got)) ++taken;
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(taken.load(), 1) << "round " << round;
  }
}

TEST(CodexSignIns, EachPairHasOneEntryAndAStartDropsTheExpiredOnes) {
  support::ManualClock clock;
  api::CodexSignIns sign_ins;
  const std::string first = "http://127.0.0.1:1001/cb", second = "http://127.0.0.1:1002/cb";
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(first, "a")));
  ASSERT_TRUE(
      api::record_codex_sign_in(sign_ins, clock, kOtherSession, "srv", auth_url(first, "b")));
  // "Srv" differs from "srv" by case, so it is a third pair.
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "Srv", auth_url(first, "c")));
  clock.advance(600s);
  // A second start of the pair replaces its entry: the first attempt's
  // address no longer passes, whether codex moved its listener or not.
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kSession, "srv", auth_url(second, "d")));
  // The old address fails the redirect check.
  EXPECT_EQ(complete(sign_ins, clock, first + "?code=x&state=a").text,
            "expected an address starting " + second);
  // The new address with the old state "a" fails the state check.
  EXPECT_EQ(complete(sign_ins, clock, second + "?code=x&state=a").text,
            "that address is from a different sign-in; use the latest one");
  {
    std::lock_guard lock(sign_ins.mutex);
    EXPECT_EQ(sign_ins.pending.size(), 3u) << "names compare byte for byte, sessions apart";
  }
  // 900 s after the first three, a start of any pair removes them.
  clock.advance(300s);
  EXPECT_TRUE(pending(sign_ins, kOtherSession, "srv")) << "expired entries stay until a start";
  // A start for an unrelated pair drops every expired entry; the replaced entry, being younger,
  // stays.
  ASSERT_TRUE(api::record_codex_sign_in(sign_ins, clock, kOtherSession, "new", auth_url(first)));
  EXPECT_FALSE(pending(sign_ins, kOtherSession, "srv"));
  EXPECT_FALSE(pending(sign_ins, kSession, "Srv"));
  EXPECT_TRUE(pending(sign_ins, kSession, "srv"));
  EXPECT_TRUE(pending(sign_ins, kOtherSession, "new"));
}

}  // namespace
}  // namespace mcp_sign_ins_test
