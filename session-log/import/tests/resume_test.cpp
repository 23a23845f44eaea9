// Polls that read lines the log has taken in already, as a poll resumed after
// a crash does: they must give the log an uninterrupted poll gives, and
// append nothing to a log that has the lines already.
#include "session-log/import/poll.hpp"
#include "session-log/import/tests/log_capture.hpp"
#include "session-log/import/tests/session_files.hpp"
#include "session-log/store.hpp"

#include <gmock/gmock.h>

namespace session_log::import::testing {
namespace {

using ::testing::ElementsAreArray;

class ResumeTest : public StoreTest {
 protected:
  // A new log in a file of its own.
  std::shared_ptr<SessionLog> new_log() {
    return store::connect_and_migrate(session_log::testing::kSessionId,
                                      dir_.path() / ("log-" + std::to_string(++logs_) + ".db"))
        .value();
  }

  ImportSummary poll(SessionLog& log, const std::filesystem::path& path, bool codex) {
    auto summary = poll_transcript(log, path, codex, /*live=*/false);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().full());
    return summary ? summary.value() : ImportSummary{};
  }

  std::filesystem::path file(const std::string& name) { return dir_.path() / name; }

  int logs_ = 0;
};

// A log that has the whole transcript, given the cursor of a log that took
// in only its first 30 lines, reads the rest again: every record there is
// mapped, and each prompt the CLI kept must find the tip where the first
// reading left it, not where the copied cursor says.
TEST_F(ResumeTest, AStaleCursorOverATakenInTranscriptAppendsNothing) {
  const auto lines = claude_session(12);
  ASSERT_GT(lines.size(), 60u);
  write_lines(file("part.jsonl"), {lines.begin(), lines.begin() + 30});
  write_lines(file("whole.jsonl"), lines);

  auto partial = new_log();
  poll(*partial, file("part.jsonl"), false);
  auto whole = new_log();
  const ImportSummary first = poll(*whole, file("whole.jsonl"), false);
  ASSERT_GT(first.rollbacks, 0u) << "the session has rewinds";
  const auto before = event_texts(*whole);
  const ImportState done = whole->import_state().value();

  const ImportState stale = partial->import_state().value();
  ASSERT_TRUE(whole->set_import_state(stale.byte_offset, stale.tip_uuid));
  const ImportSummary again = poll(*whole, file("whole.jsonl"), false);
  EXPECT_EQ(again.appended, 0u);
  EXPECT_EQ(again.rollbacks, 0u);
  EXPECT_THAT(event_texts(*whole), ElementsAreArray(before));
  EXPECT_EQ(whole->import_state().value(), done);
}

// A log that took in the first 30 lines of a transcript and then polls the
// whole file ends as one that took the whole file at once.
TEST_F(ResumeTest, APartialPollFollowedByTheRestGivesTheSameLog) {
  const auto lines = claude_session(12);
  write_lines(file("whole.jsonl"), lines);
  auto whole = new_log();
  poll(*whole, file("whole.jsonl"), false);

  auto resumed = new_log();
  write_lines(file("growing.jsonl"), {lines.begin(), lines.begin() + 30});
  poll(*resumed, file("growing.jsonl"), false);
  write_lines(file("growing.jsonl"), lines);
  poll(*resumed, file("growing.jsonl"), false);
  EXPECT_THAT(event_texts(*resumed), ElementsAreArray(event_texts(*whole)));
}

// Lines read a second time, as after a crash before the cursor moved: the
// log must not change. And a line that cannot be read must not cost the
// lines after it.
TEST_F(ResumeTest, ReReadsAndUnreadableLines) {
  const std::string kUnreadable = "<unreadable>";
  struct Case {
    const char* name;
    bool codex;
    std::vector<std::string> lines;  // kUnreadable: a line that is not JSON
    std::vector<std::string> events;  // "type" of each event, in order
    std::uint64_t unreadable;
  };
  const Case cases[] = {
      {"a turn context that a later one superseded",
       true,
       {line("turn_context", R"({"model":"gpt-a","cwd":"/w"})"),
        response_item(R"({"type":"message","role":"assistant","id":"m1","content":[{"type":"output_text","text":"one"}]})"),
        line("turn_context", R"({"model":"gpt-b","cwd":"/w"})"),
        response_item(R"({"type":"message","role":"assistant","id":"m2","content":[{"type":"output_text","text":"two"}]})")},
       {"session_init", "assistant_message", "session_init", "assistant_message"},
       0},
      {"a response item without call id or id",
       true,
       {response_item(R"({"type":"function_call"})")},
       {"assistant_message"},
       0},
      {"a transcript line that is not JSON",
       false,
       {user_line("u1", std::nullopt, "first"), assistant_line("a1", "u1", "m1", text_blocks("one")),
        kUnreadable, user_line("u2", "x1", "second"), assistant_line("a2", "u2", "m2", text_blocks("two")),
        user_line("u3", "a2", "third")},
       {"user_message", "assistant_message", "user_message", "assistant_message", "user_message"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (const auto& l : c.lines) {
      lines.push_back(l == kUnreadable ? R"({"type":"attachment","uuid":"x1","parentUuid":"a1",)" : l);
    }
    write_lines(file("session.jsonl"), lines);
    auto log = new_log();
    LogCapture logs;
    const ImportSummary first = poll(*log, file("session.jsonl"), c.codex);
    EXPECT_EQ(first.unreadable, c.unreadable);
    if (c.unreadable != 0) {
      const std::string written = logs.take();
      EXPECT_EQ(occurrences(written, "skipping an unreadable jsonl line"), c.unreadable);
      EXPECT_EQ(occurrences(written, "offset=" + std::to_string(lines[0].size() + lines[1].size() + 2)), 1u)
          << written;
    }
    const auto once = event_texts(*log);
    std::vector<std::string> types;
    for (const auto& text : once) types.push_back(text.substr(0, text.find(' ')));
    EXPECT_THAT(types, ElementsAreArray(c.events));

    const ImportState state = log->import_state().value();
    ASSERT_TRUE(log->set_import_state(0, state.tip_uuid));
    const ImportSummary again = poll(*log, file("session.jsonl"), c.codex);
    EXPECT_EQ(again.appended, 0u);
    EXPECT_THAT(event_texts(*log), ElementsAreArray(once));
  }
}

}  // namespace
}  // namespace session_log::import::testing
