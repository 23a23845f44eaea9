/*
 * Tests the session-log paging endpoints, history and transcript, through the router fixture. Each
 * test opens a claude session on the engine, fills its log with payloads, sends GET requests and
 * checks status, cache-control, etag and the JSON body. History pages are checked by the seqs of
 * their events and by which pages may be cached forever. Transcript pages are checked by their
 * weak tag, event count and key order. Revalidation sends if-none-match against that tag,
 * including after appends that do or do not change it.
 */
#include "darezazivuv/api/log_pages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/decompress.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-engine/engine/session_handle.hpp"
#include "session-log/session_db.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;
using session_log::EventPayload;
using Seqs = std::vector<std::int64_t>;

// Expected on a history page that can no longer change: a full page, or a page that ends below seq
// 1.
constexpr const char* kImmutable = "private, max-age=31536000, immutable";
// Expected where the page reaches the log's head and is short, so a later append could add to it.
constexpr const char* kNoStore = "private, no-store";
// Expected on a transcript page that carries a tag, so a client revalidates instead of reusing it
// blindly.
constexpr const char* kNoCache = "private, no-cache";

class LogPagesTest : public RouterFixture {
 protected:
  // A claude session on the engine, its log filled with `payloads`.
  static awaitable<engine_test::HandlePtr> session(session_engine::engine::Engine& engine,
                                                   std::filesystem::path cwd,
                                                   std::vector<EventPayload> payloads) {
    // Each call opens a new session under a fresh v7 id, so cases in one test never share a log.
    AWAIT_INTO(opened, engine.open_session(support::new_uuid_v7(), cwd, {}, std::nullopt,
                                           engine_test::Driver::claude));
    EXPECT_TRUE(opened.has_value());
    auto handle = opened.value();
    for (const auto& payload : payloads) {
      // Appended with no stream, so in a fresh log the events get seqs 1, 2, 3… in the order of
      // `payloads`.
      EXPECT_TRUE(handle->log()->append(std::nullopt, payload).has_value());
    }
    co_return handle;
  }
  static std::string base(const engine_test::HandlePtr& handle) {
    return "/api/v1/sessions/" + handle->id().to_string();
  }
};

// Reads the `seq` of each event in page order; `at` throws if an event lacks it.
Seqs seqs(const nlohmann::json& events) {
  Seqs out;
  for (const auto& event : events) out.push_back(event.at("seq").get<std::int64_t>());
  return out;
}

// Inclusive on both ends: range(1, 3) is {1, 2, 3}, and first > last gives an empty list.
Seqs range(std::int64_t first, std::int64_t last) {
  Seqs out;
  for (auto seq = first; seq <= last; ++seq) out.push_back(seq);
  return out;
}

EventPayload user(std::string text) {
  session_log::payload::UserMessage message;
  message.content = std::move(text);
  return message;
}
// Only the id varies; the tool name and output are fixed.
EventPayload tool_result(std::string id) {
  session_log::payload::ToolResult result;
  result.tool_use_id = std::move(id);
  result.name = "Bash";
  result.output = "ok";
  return result;
}
EventPayload rollback(std::int64_t to_seq) {
  session_log::payload::Rollback rollback;
  rollback.to_seq = to_seq;
  return rollback;
}

// Message i holds "message i", so in a fresh log it lands at seq i.
std::vector<EventPayload> messages(int count) {
  std::vector<EventPayload> out;
  for (int i = 1; i <= count; ++i) {
    out.push_back(user("message " + std::to_string(i)));
  }
  return out;
}

TEST_F(LogPagesTest, HistoryPagesBothWaysWithTheirCaching) {
  // `cache` is nullptr on the 400 rows, where no cache-control header is expected.
  struct Case {
    const char* name;
    std::string query;
    unsigned status;
    Seqs seqs;
    const char* cache;
  };
  // A log of 1,200 events: enough for the default page and the clamp.
  const Case cases[] = {
      {"no limit: 200", "after_seq=0", 200, range(1, 200), kImmutable},
      {"limit 0 is one", "after_seq=0&limit=0", 200, {1}, kImmutable},
      {"limit -5 is one", "before_seq=10&limit=-5", 200, {9}, kImmutable},
      {"limit 5000 is 1000", "after_seq=0&limit=5000", 200, range(1, 1000), kImmutable},
      {"scrollback ascending", "before_seq=10&limit=3", 200, {7, 8, 9}, kImmutable},
      {"before 1 is empty and immutable", "before_seq=1", 200, {}, kImmutable},
      {"before below 1", "before_seq=-4", 200, {}, kImmutable},
      {"after the head is empty and can grow", "after_seq=1200", 200, {}, kNoStore},
      {"a full catch-up page", "after_seq=1197&limit=3", 200, {1198, 1199, 1200}, kImmutable},
      {"a short catch-up page", "after_seq=1198&limit=3", 200, {1199, 1200}, kNoStore},
      {"both bounds", "before_seq=5&after_seq=1", 400, {}, nullptr},
      {"neither bound", "limit=5", 400, {}, nullptr},
  };
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    // 1,200 messages give seqs 1..1200, so after_seq=1197&limit=3 fills exactly 1198..1200
    // (immutable) while after_seq=1198 gets only 1199 and 1200 (no-store).
    AWAIT_INTO(handle, session(engine, work_dir(), messages(1200)));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AWAIT_INTO(answer, send_text(router, request("GET", base(handle) + "/history?" + c.query)));
      EXPECT_EQ(answer.status, c.status);
      // Both error rows share one body and carry no cache-control at all.
      if (c.status != 200) {
        EXPECT_EQ(answer.body, "pass exactly one of before_seq or after_seq");
        EXPECT_EQ(answer.header("cache-control"), std::nullopt);
        continue;
      }
      EXPECT_EQ(answer.header("content-type"), "application/json");
      EXPECT_EQ(answer.header("cache-control"), c.cache);
      // History answers never carry a tag.
      EXPECT_EQ(answer.header("etag"), std::nullopt);
      EXPECT_EQ(seqs(nlohmann::json::parse(answer.body)), c.seqs);
    }
    {
      // Both bounds on an unknown session give 404, not 400.
      SCOPED_TRACE("the lookup answers before the bounds are checked");
      AWAIT_INTO(
          answer,
          send_text(router, request("GET", std::string("/api/v1/sessions/") + kUnknownSession +
                                               "/history?before_seq=1&after_seq=1")));
      EXPECT_EQ(answer.status, 404u);
      EXPECT_EQ(answer.body, std::string("unknown session ") + kUnknownSession);
    }
  });
}

TEST_F(LogPagesTest, HistoryServesTheLogAsStored) {
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    AWAIT_INTO(handle, session(engine, work_dir(), messages(3)));
    auto& log = *handle->log();
    // Seq 4, on stream "agent-1".
    EXPECT_TRUE(log.append("agent-1", user("side")).has_value());
    // The rollback to seq 1 becomes seq 5, yet the page below still lists seqs 1..5 unfiltered.
    EXPECT_TRUE(log.append(std::nullopt, rollback(1)).has_value());
    AWAIT_INTO(answer, send_text(router, request("GET", base(handle) + "/history?after_seq=0")));
    EXPECT_EQ(answer.status, 200u);
    const auto page = nlohmann::json::parse(answer.body);
    EXPECT_EQ(seqs(page), (Seqs{1, 2, 3, 4, 5}));
    EXPECT_EQ(page.at(3).at("stream"), "agent-1");
    EXPECT_EQ(page.at(4).at("payload").at("type"), "rollback");
    // Every key of a stored event, in its order.
    EXPECT_EQ(
        answer.body.substr(0, answer.body.find("\"payload\"")),
        "[{\"seq\":1,\"stream\":null,\"created_at\":" + page.at(0).at("created_at").dump() + ",");

    // Asked for gzip, the same page comes compressed, its caching unchanged.
    AWAIT_INTO(zipped, send_text(router, request("GET", base(handle) + "/history?after_seq=0",
                                                 {{"accept-encoding", "gzip"}})));
    EXPECT_EQ(zipped.status, 200u);
    EXPECT_EQ(zipped.header("content-encoding"), "gzip");
    EXPECT_EQ(zipped.header("cache-control"), answer.header("cache-control"));
    // The decompressed bytes equal the plain answer byte for byte.
    EXPECT_EQ(gunzip(zipped.body), answer.body);
  });
}

TEST_F(LogPagesTest, TranscriptPagesAndTheirTags) {
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    // Sixty messages: head is 60, and a tag's before field is clamped to 61 (head + 1), as the
    // "far above" row shows.
    AWAIT_INTO(handle, session(engine, work_dir(), messages(60)));
    const std::string path = base(handle) + "/transcript";
    struct Case {
      const char* name;
      std::string query;
      std::optional<std::string> tag;  // none for the newest page
      std::size_t events;
    };
    // Tags read W/"t2-before-items-…": items 0 is raised to 1 and 1000 is capped at 500. With
    // before=50 only seqs 1..49 lie below, so the 500 cap yields 49 events.
    const Case cases[] = {
        {"newest, 40 rows by default", "", std::nullopt, 40},
        {"newest, items 0 fills as 1", "?items=0", std::nullopt, 1},
        {"older, default items", "?before=50", "W/\"t2-50-40-0-0\"", 40},
        {"older, items 0", "?before=50&items=0", "W/\"t2-50-1-0-0\"", 1},
        {"older, items 1000", "?before=50&items=1000", "W/\"t2-50-500-0-0\"", 49},
        {"before 1", "?before=1", "W/\"t2-1-40-0-0\"", 0},
        {"before far above the head", "?before=9000", "W/\"t2-61-40-0-0\"", 40},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A tag that never matches keeps every answer at 200, so the body can be checked.
      AWAIT_INTO(answer, send_text(router, request("GET", path + c.query,
                                                   {{"if-none-match", "W/\"other\""}})));
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.header("etag"), c.tag);
      // Tagged (older) pages are no-cache; the untagged newest page is no-store.
      EXPECT_EQ(answer.header("cache-control"), c.tag ? kNoCache : kNoStore);
      const auto page = nlohmann::json::parse(answer.body);
      std::vector<std::string> keys;
      for (const auto& item : page.items()) keys.push_back(item.key());
      // nlohmann sorts keys; the order of the text is checked below.
      EXPECT_EQ(page.at("events").size(), c.events);
      EXPECT_EQ(page.at("head"), 60);
      EXPECT_TRUE(page.at("later").is_array());
      // With no events the bounds are null and has_more is false.
      if (c.events == 0) {
        EXPECT_TRUE(page.at("start").is_null());
        EXPECT_TRUE(page.at("end").is_null());
        EXPECT_EQ(page.at("has_more"), false);
      }
    }
    {
      SCOPED_TRACE("every key of an empty page, in order");
      AWAIT_INTO(answer, send_text(router, request("GET", path + "?before=1")));
      // Exact text pins every key and its order, which the parsed checks above cannot.
      EXPECT_EQ(
          answer.body,
          R"({"events":[],"refs":[],"later":[],"start":null,"end":null,"has_more":false,"head":60})");
    }
    {
      SCOPED_TRACE("the newest page ignores if-none-match");
      // The newest page has no tag, so even "*" does not turn it into a 304.
      AWAIT_INTO(answer, send_text(router, request("GET", path, {{"if-none-match", "*"}})));
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.header("etag"), std::nullopt);
    }
  });
}

TEST_F(LogPagesTest, TranscriptRevalidation) {
  run_router([&](api::Router& router) -> awaitable<void> {
    auto& engine = *router.state().engine;
    AWAIT_INTO(handle, session(engine, work_dir(), messages(30)));
    auto& log = *handle->log();
    // An older page whose first answer's tag is reused by the cases below.
    const std::string older = base(handle) + "/transcript?before=20&items=5";
    AWAIT_INTO(first, send_text(router, request("GET", older)));
    CO_ASSERT_TRUE(first.status == 200u);
    const std::string tag = *first.header("etag");
    EXPECT_EQ(tag, "W/\"t2-20-5-0-0\"");
    // Strips the leading "W/", leaving the quoted tag, which still matches, as the "without W/"
    // row shows.
    const std::string bare = tag.substr(2);

    struct Case {
      const char* name;
      http::HeaderFields headers;
      unsigned status;
    };
    const Case cases[] = {
        {"its own tag", {{"if-none-match", tag}}, 304},
        {"any tag", {{"if-none-match", "*"}}, 304},
        {"second member of a list", {{"if-none-match", "\"x\", " + tag}}, 304},
        {"the tag without W/", {{"if-none-match", bare}}, 304},
        {"padded with tabs", {{"if-none-match", "\t" + tag + " "}}, 304},
        {"a byte above 126 is ignored", {{"if-none-match", tag + ", \"\xC3\xA9\""}}, 200},
        {"a match on a second line is not seen",
         {{"if-none-match", "\"x\""}, {"if-none-match", tag}},
         200},
        {"another tag", {{"if-none-match", "W/\"t2-20-5-0-1\""}}, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      AWAIT_INTO(answer, send_text(router, request("GET", older, c.headers)));
      EXPECT_EQ(answer.status, c.status);
      // A 304 still carries the tag and the same cache-control.
      EXPECT_EQ(answer.header("etag"), tag);
      EXPECT_EQ(answer.header("cache-control"), kNoCache);
      if (c.status == 304) {
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(answer.header("content-type"), std::nullopt);
      } else {
        // before=20 makes the page end at seq 19.
        EXPECT_EQ(nlohmann::json::parse(answer.body).at("end"), 19);
      }
    }

    struct Step {
      const char* name;
      EventPayload appended;
      const char* tag;
    };
    // The 30 messages take seqs 1..30, so "more" is 31, the tool result 32 and the rollback 33.
    // After the tool result the last tag field becomes 32, and after the rollback the fourth field
    // becomes 33; a user message changes neither.
    const Step steps[] = {
        {"a user message keeps the tag", user("more"), "W/\"t2-20-5-0-0\""},
        {"a tool result changes it", tool_result("A"), "W/\"t2-20-5-0-32\""},
        {"a rollback changes it", rollback(25), "W/\"t2-20-5-33-32\""},
    };
    std::string current = tag;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      EXPECT_TRUE(log.append(std::nullopt, step.appended).has_value());
      AWAIT_INTO(answer, send_text(router, request("GET", older, {{"if-none-match", current}})));
      EXPECT_EQ(answer.header("etag"), step.tag);
      // A 304 comes only when the tag the client holds equals the tag now served; here that is
      // only the first step.
      EXPECT_EQ(answer.status, current == step.tag ? 304u : 200u);
      current = step.tag;
    }
  });
}

}  // namespace
}  // namespace api_test
