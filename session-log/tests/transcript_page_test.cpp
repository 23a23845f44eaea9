/*
 * Tests `transcript::build_page` on real logs: how far a page reaches below a bound for a given
 * item count, where it may open, and which related events come with it. The `page` helper builds
 * the effective index first and returns an empty page after reporting any failure.
 */
#include "session-log/effective.hpp"
#include "session-log/tests/store_fixture.hpp"
#include "session-log/transcript_page.hpp"

namespace session_log::testing {
namespace {

class PageTest : public StoreTest {
 protected:
  static EventsPage page(SessionLog& log, std::optional<std::int64_t> before, std::uint64_t items) {
    auto index = log.effective_ranges();
    EXPECT_TRUE(index);
    auto built = transcript::build_page(log.pool(), index.value(), before, items);
    EXPECT_TRUE(built) << (built ? "" : built.error().full());
    return built ? std::move(built).value() : EventsPage{};
  }
  static std::vector<std::int64_t> seqs(const std::vector<LogEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.seq);
    return out;
  }
  using Seqs = std::vector<std::int64_t>;
};

TEST_F(PageTest, WorkedExampleOfTheBuilder) {
  auto log = open();
  append_all(*log, {user("hi"),
                    assistant("m1", {text_block("sure"), tool_use_block("A")}),
                    EventPayload::Media{.tool_use_id = "A", .blob = "b", .mime = "image/png"},
                    tool_result("A"),
                    assistant("m2", {{{"type", "thinking"}, {"thinking", "hmm"}}}),
                    assistant("m2", {text_block("done")})});
  struct Case {
    const char* name;
    std::optional<std::int64_t> before;
    std::uint64_t items;
    Seqs events;
    bool has_more;
  };
  // Take items 2. The walk counts m2's prose row at 6, and 5 adds none because it is the same
  // message. The result at 4 leaves call A open, and the media at 3 fills the page at two rows. A
  // stays open until m1 at 2 closes it, so the page opens at 2, with 1 left below.
  const Case cases[] = {
      {"items 2", std::nullopt, 2, {2, 3, 4, 5, 6}, true},
      {"next page", 2, 2, {1}, false},
      {"items 1 keeps m2 whole", std::nullopt, 1, {5, 6}, true},
      {"items 0 is items 1", std::nullopt, 0, {5, 6}, true},
      {"before above head", 100, 1, {5, 6}, true},
      {"before 1", 1, 5, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = page(*log, c.before, c.items);
    EXPECT_EQ(seqs(p.events), c.events);
    EXPECT_EQ(p.has_more, c.has_more);
    EXPECT_EQ(p.head, 6);
    // Head is the last seq whatever the bound. A bound above it, like 100, is clamped to seven,
    // and a bound of 1 leaves nothing below it.
    EXPECT_EQ(p.start, c.events.empty() ? std::nullopt : std::optional(c.events.front()));
  }
}

TEST_F(PageTest, EmptyLog) {
  auto log = open();
  auto p = page(*log, std::nullopt, 40);
  EXPECT_TRUE(p.events.empty() && p.refs.empty() && p.later.empty());
  EXPECT_FALSE(p.start || p.end || p.has_more);
  EXPECT_EQ(p.head, 0);
}

// Seqs 1 to 5 add no rows, and 7 is a result whose call never comes, so no safe cut appears. With
// items 1 the page fills at 6; once four more events are taken beyond that point, it is cut back
// to {6, 7}.
TEST_F(PageTest, GivesUpOnASafeCutAfterFourTimesItems) {
  auto log = open();
  append_all(*log, std::vector<EventPayload>(5, interrupted()));
  append_all(*log, {user("fills"), tool_result("far away")});
  auto p = page(*log, std::nullopt, 1);
  EXPECT_EQ(seqs(p.events), (Seqs{6, 7}));
  EXPECT_TRUE(p.has_more);
}

TEST_F(PageTest, WorkedExampleOfRelatedEvents) {
  auto log = open();
  append_all(*log, {user("one"),
                    EventPayload::TaskStarted{.task_id = "K"},
                    assistant("m1", {text_block("a")}),
                    user("four"),
                    EventPayload::TaskNotification{.task_id = "K"},
                    assistant("m2", {text_block("b")}),
                    EventPayload::MessageFailed{.message_seq = 4, .reason = "x"},
                    EventPayload::ModelFallback{.from = "a", .to = "b", .scope = "s", .retracted = {"m2"}}});
  // The page fills at 4 and settles there. Refs hold the task start at 2 for the notification at
  // 5, and later holds the failure of message 4 and the fallback that retracts m2.
  auto p = page(*log, 7, 2);
  EXPECT_EQ(seqs(p.events), (Seqs{4, 5, 6}));
  EXPECT_EQ(seqs(p.refs), (Seqs{2}));
  EXPECT_EQ(seqs(p.later), (Seqs{7, 8}));
}

TEST_F(PageTest, RelatedEventsSkipRolledBackOnes) {
  auto log = open();
  // Call A at 1 (kept) and again at 2 (rolled back by 3); a result of A at 9
  // that a page opening at 8 holds without its call. Call B at 10, answered at
  // 11 (kept) and 12 (rolled back by 13).
  append_all(*log, {assistant("m0", {tool_use_block("A")}), assistant("m1", {tool_use_block("A")}),
                    rollback(1)});
  append_all(*log, std::vector<EventPayload>(5, user("u")));
  append_all(*log, {tool_result("A"), assistant("m2", {tool_use_block("B")}), tool_result("B"),
                    tool_result("B"), rollback(11), user("end")});
  // The result at 9 keeps its call open, so the page is cut back to {8, 9}. Its ref is the kept
  // call at 1, not the rolled-back one at 2.
  auto cut_short = page(*log, 10, 1);
  EXPECT_EQ(seqs(cut_short.events), (Seqs{8, 9}));
  EXPECT_EQ(seqs(cut_short.refs), (Seqs{1}));
  // A page opening at call B gets the kept answer at 11 in later, but not 12, which rollback 13
  // undid.
  auto with_call = page(*log, 11, 1);
  EXPECT_EQ(seqs(with_call.events), (Seqs{10}));
  EXPECT_EQ(seqs(with_call.later), (Seqs{11}));
}

// The sizes sit around the 256-event chunk that the walk reads, and the rollback cases split the
// effective seqs into two ranges, so chunk and range edges fall inside pages.
TEST_F(PageTest, PagesCoverEveryEffectiveEventOnceAcrossChunkEdges) {
  struct Case {
    const char* name;
    int before_rollback;  // events, then a rollback to half of them, then as many again
    bool with_rollback;
    std::uint64_t items;
  };
  const Case cases[] = {
      {"256 events in one page", 256, false, 1000},
      {"257 events in one page", 257, false, 1000},
      {"512 events, pages of 100", 512, false, 100},
      {"rolled back stretch, pages of 60", 300, true, 60},
      {"rolled back stretch, one page", 257, true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto log = store::connect_and_migrate(kSessionId, dir.path() / "log.db").value();
    std::vector<PendingEvent> events;
    for (int i = 0; i < c.before_rollback; ++i) events.push_back({std::nullopt, user("u")});
    if (c.with_rollback) {
      events.push_back({std::nullopt, rollback(c.before_rollback / 2)});
      for (int i = 0; i < c.before_rollback; ++i) events.push_back({std::nullopt, user("v")});
    }
    ASSERT_TRUE(log->append_events(std::move(events), std::nullopt));
    auto all = log->events_from(1);
    ASSERT_TRUE(all);
    Seqs expected = seqs(effective_events(all.value()));
    Seqs got;
    std::optional<std::int64_t> before;
    for (int guard = 0; guard < 100; ++guard) {
      auto p = page(*log, before, c.items);
      Seqs part = seqs(p.events);
      // Pages come newest first, so each one is put in front of those already gathered. The total
      // must equal the effective events in order, with none missing or repeated.
      got.insert(got.begin(), part.begin(), part.end());
      if (!p.has_more) break;
      before = p.start;
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace session_log::testing
