/*
 * Tests rebuild_from_transcript end to end against a real store. Each test writes a main
 * transcript and sub-agent files under a temp directory and rebuilds, which appends one generation
 * after the existing rows. The checks then read back the rows, the jsonl_map table, the pending
 * rewind and rollback tables, the import state and the generation subscription. main_transcript
 * gives a conversation that launched sub-agent ag1 through tool call toolu_task. The last two
 * tests call store::append_generation directly, showing that its transaction takes the write lock
 * and checks the head before anything is written.
 */
#include "session-log/import/rebuild.hpp"

#include "session-log/effective.hpp"
#include "session-log/generation.hpp"
#include "session-log/import/tests/transcript_lines.hpp"
#include "session-log/tests/event_printers.hpp"
#include "session-log/tests/store_fixture.hpp"

#include <fstream>

namespace session_log::import {
namespace {

using session_log::testing::StoreTest;
using testing::assistant_line;
using testing::json;
using testing::text_blocks;
using testing::tool_use_blocks;
using testing::user_line;

// Creates missing parent directories first; the ofstream truncates any existing file, so each call
// replaces the whole content.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // Every line, the last one too, ends with a newline, so a joined transcript has no unfinished
  // line; an empty list gives an empty string.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class RebuildTest : public StoreTest {
 protected:
  // Each test starts from a freshly opened log over the fixture's store.
  void SetUp() override { log_ = open(); }

  std::filesystem::path transcript() const { return dir_.path() / "projects" / "p" / "sess.jsonl"; }
  // The subagents directory sits next to the transcript under its stem, sess.
  std::filesystem::path subagents() const { return dir_.path() / "projects" / "p" / "sess" / "subagents"; }

  std::shared_ptr<SessionLog> log_;
};

// A main transcript that started a sub-agent by the tool call toolu_task,
// whose last line is still being written.
std::string main_transcript(const std::string& unfinished) {
  // Four complete lines: the prompt, a call to toolu_task, its tool result whose toolUseResult
  // names agent ag1, and the summary. The unfinished text is appended after them with no newline.
  return joined({
             user_line("u1", std::nullopt, "research this"),
             assistant_line("a1", "u1", "m1", tool_use_blocks("toolu_task")),
             user_line("r1", "a1", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_task"}, {"content", "report"}}}),
                       {{"toolUseResult", {{"agentId", "ag1"}, {"status", "completed"}}}}),
             assistant_line("a2", "r1", "m2", text_blocks("summary")),
         }) +
         unfinished;
}

TEST_F(RebuildTest, AppendsAGenerationAndTouchesNoOldRow) {
  // The live log: what was recorded, plus a rollback point that no transcript has.
  append_all(*log_, {EventPayload::UserMessage{.content = "research this", .author = "ann"},
                     EventPayload::ApprovalRequested{.request_id = "q1", .tool_name = "Task", .input = json::object()},
                     session_log::testing::assistant("m1", {session_log::testing::tool_use_block("toolu_task")}),
                     session_log::testing::tool_result("stale")});
  // A pending rewind, a pending rollback and a uuid mapping to seq 4 are set so the test can see
  // the rebuild clear them.
  ASSERT_TRUE(log_->record_claude_rewind(1, 10));
  ASSERT_TRUE(log_->record_codex_rollback(1, {}, {}));
  ASSERT_TRUE(log_->map_jsonl_uuid("gone", 4));
  // Snapshot to prove the old rows come back unchanged.
  const auto old_rows = log_->events_from(1).value();
  auto generations = log_->subscribe_generation();

  // The unfinished u2 line must be neither imported nor counted in the import offset.
  const std::string main = main_transcript(user_line("u2", "a2", "still typing"));
  write_file(transcript(), main);
  write_file(subagents() / "agent-ag1.jsonl",
             joined({user_line("s1", std::nullopt, "look", {{"isSidechain", true}, {"agentId", "ag1"}}),
                     assistant_line("s2", "s1", "sm1", text_blocks("found it"),
                                    {{"isSidechain", true}, {"agentId", "ag1"}, {"timestamp", "2025-06-01T10:00:00.5Z"}})}));
  // The meta file names the tool call itself; it wins over the main transcript.
  write_file(subagents() / "agent-ag1.meta.json", R"({"toolUseId":"toolu_meta","agentType":"general"})");
  // Files that are no side-chain transcripts.
  write_file(subagents() / "agent-x.json", joined({assistant_line("z1", std::nullopt, "zz", text_blocks("no"))}));
  // Agent-y.jsonl differs from a real side chain only by the capital A, so the agent- prefix check
  // is case sensitive.
  write_file(subagents() / "Agent-y.jsonl", joined({assistant_line("z2", std::nullopt, "zz", text_blocks("no"))}));

  auto page = rebuild_from_transcript(std::nullopt, *log_, transcript());
  ASSERT_TRUE(page) << page.error().full();
  // generation_start 5 is the opening rollback after the four old rows; the six events after it
  // exclude the rollback. The approval is carried and one old event is dropped.
  EXPECT_EQ(page.value(), (GenerationPage{.generation_start = 5, .events = 6, .carried = 1, .dropped = 1}));

  const auto rows = log_->events_from(1).value();
  // The four old rows, the rollback and six new events.
  ASSERT_EQ(rows.size(), 4u + 1 + 6);
  // Earlier rows are compared field by field: the rebuild only appends.
  for (std::size_t i = 0; i < old_rows.size(); ++i) EXPECT_EQ(rows[i], old_rows[i]);
  EXPECT_EQ(rows[4].payload, EventPayload(EventPayload::Rollback{.to_seq = 0}));
  std::vector<std::string> generation;
  for (std::size_t i = 5; i < rows.size(); ++i) {
    generation.push_back(std::string(rows[i].payload.tag()) + (rows[i].stream ? " @" + *rows[i].stream : ""));
  }
  // The sub-agent's answer is stamped before the main answer it led to.
  EXPECT_EQ(generation, (std::vector<std::string>{"user_message", "approval_requested", "assistant_message @toolu_meta",
                                                  "assistant_message", "tool_result", "assistant_message"}));
  EXPECT_EQ(rows[5].payload.get_if<EventPayload::UserMessage>()->author, "ann");
  // The rollback to 0 leaves only the six generation events effective.
  EXPECT_EQ(effective_events(rows).size(), 6u);

  // Every mapping below the generation is removed, the "gone" one included.
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM jsonl_map WHERE seq < 5"), "0");
  // Mappings run in insertion order over final seqs 6 to 11: seq 7 is the carried approval, and s2
  // at 8 sits before a1 at 9. Neither s1 nor the unfinished u2 is mapped.
  EXPECT_EQ(scalar(*log_, "SELECT group_concat(row, ' ') FROM "
                         "(SELECT uuid || '=' || seq AS row FROM jsonl_map ORDER BY rowid)"),
            "u1=6 s2=8 a1=9 r1=10 a2=11");
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM claude_pending_rewind"), "0");
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM codex_pending_rollback"), "0");
  // unfinished is the byte count after the last newline, so the stored offset ends at the last
  // complete line, whose uuid is a2.
  const auto unfinished = main.size() - main.rfind('\n') - 1;
  EXPECT_EQ(log_->import_state().value(), (ImportState{static_cast<std::int64_t>(main.size() - unfinished), "a2"}));
  // The subscription now reports the new generation's start.
  EXPECT_EQ(generations.borrow(), 5);
}

TEST_F(RebuildTest, TheToolResultNamesTheSubAgentWithoutAMetaFile) {
  write_file(transcript(), main_transcript(""));
  // Without a meta file the stream comes from the tool result that names agent ag1, i.e.
  // toolu_task.
  write_file(subagents() / "agent-ag1.jsonl",
             joined({assistant_line("s2", std::nullopt, "sm1", text_blocks("found"), {{"isSidechain", true}, {"agentId", "ag1"}})}));
  // A side chain nobody names yields nothing, and the bare prefix is an id too.
  write_file(subagents() / "agent-.jsonl",
             joined({assistant_line("s3", std::nullopt, "sm2", text_blocks("x"), {{"isSidechain", true}, {"agentId", ""}})}));
  auto page = rebuild_from_transcript(std::nullopt, *log_, transcript());
  ASSERT_TRUE(page) << page.error().full();
  const auto rows = log_->events_from(1).value();
  std::vector<std::string> streams;
  for (const auto& row : rows) {
    if (row.stream) streams.push_back(*row.stream);
  }
  // Only the ag1 record gets a stream; no tool result names the empty agent id.
  EXPECT_EQ(streams, std::vector<std::string>{"toolu_task"});

  // Named by its meta file only, the bare-prefix agent's record counts too.
  write_file(subagents() / "agent-.meta.json", R"({"toolUseId":"toolu_bare"})");
  ASSERT_TRUE(rebuild_from_transcript(std::nullopt, *log_, transcript()));
  // Counting by stream shows the bare-prefix record was imported under toolu_bare.
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM events WHERE stream = 'toolu_bare'"), "1");
}

TEST_F(RebuildTest, AsOfChoosesTheOldLog) {
  write_file(transcript(), main_transcript(""));
  // The first rebuild makes a generation; the settings change appended after it is an event no
  // transcript holds.
  ASSERT_TRUE(rebuild_from_transcript(std::nullopt, *log_, transcript()));
  append_all(*log_, {EventPayload::SettingsChanged{.field = "model", .to = "b"}});

  // An as_of far above the head reads the whole log, so the settings change is carried and nothing
  // is dropped.
  auto all = rebuild_from_transcript(1'000'000, *log_, transcript());
  ASSERT_TRUE(all) << all.error().full();
  EXPECT_EQ(all.value().carried, 1u) << "the settings change";
  EXPECT_EQ(all.value().dropped, 0u);

  const std::int64_t head = log_->head_seq().value();
  // as_of 0 reads no old rows: the generation starts right after the head and carries or drops
  // nothing.
  auto none = rebuild_from_transcript(0, *log_, transcript());
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_EQ(none.value().generation_start, head + 1);
  EXPECT_EQ(none.value().carried, 0u);
  EXPECT_EQ(none.value().dropped, 0u);

  // Undoing that bad rebuild: the log as it stood before it.
  auto undone = rebuild_from_transcript(head, *log_, transcript());
  ASSERT_TRUE(undone);
  // With the head from before the empty rebuild, the settings change is seen and carried again.
  EXPECT_EQ(undone.value().carried, 1u);
}

TEST_F(RebuildTest, EmptyTranscriptKeepsOnlyTheCarriedEvents) {
  // An empty file is a readable transcript that yields no records.
  write_file(transcript(), "");
  append_all(*log_, {EventPayload::Restarted{}, EventPayload::UserMessage{.content = "x"}});
  auto page = rebuild_from_transcript(std::nullopt, *log_, transcript());
  ASSERT_TRUE(page);
  // Start 3 follows the two rows. Restarted is carried and the user message dropped, so the one
  // new event is the restart.
  EXPECT_EQ(page.value(), (GenerationPage{.generation_start = 3, .events = 1, .carried = 1, .dropped = 1}));
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM jsonl_map"), "0");
  // Nothing was read: offset 0 and no last uuid.
  EXPECT_EQ(log_->import_state().value(), (ImportState{0, std::nullopt}));
}

TEST_F(RebuildTest, FailuresWriteNothing) {
  append_all(*log_, {EventPayload::UserMessage{.content = "x"}});
  // No transcript file exists yet.
  auto missing = rebuild_from_transcript(std::nullopt, *log_, transcript());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot read transcript " + transcript().string());

  write_file(transcript(), main_transcript(""));
  // The subagents path is a regular file, so listing it fails even though the transcript reads.
  write_file(subagents(), "not a directory");
  auto unlisted = rebuild_from_transcript(std::nullopt, *log_, transcript());
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "cannot list " + subagents().string());
  // Neither failure appended a row.
  EXPECT_EQ(log_->head_seq().value(), 1);
}

// The head is checked inside the generation's transaction: a log that grew
// since the rebuild read it gets nothing.
TEST_F(RebuildTest, AStaleHeadFailsAndWritesNothing) {
  append_all(*log_, {EventPayload::UserMessage{.content = "x"}, EventPayload::UserMessage{.content = "y"}});
  // A known import state, so the test can see that a failed append leaves it untouched.
  ASSERT_TRUE(log_->set_import_state(9, "t"));
  const std::vector<GenerationEvent> events = {
      {"2025-06-01T10:00:00+00:00", std::nullopt, EventPayload::Rollback{.to_seq = 0}}};
  const std::vector<std::pair<std::string, std::int64_t>> mappings = {{"u", 2}};
  // append_generation is told the head is 1 while the log holds 2. It refuses, and the head,
  // import state, mappings and generation signal all stay as they were.
  auto stale = store::append_generation(*log_, 1, events, mappings, 0, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the log moved from 1 to 2 while the generation was built");
  EXPECT_EQ(log_->head_seq().value(), 2);
  EXPECT_EQ(log_->import_state().value(), (ImportState{9, "t"}));
  EXPECT_EQ(scalar(*log_, "SELECT count(*) FROM jsonl_map"), "0");
  EXPECT_EQ(log_->subscribe_generation().borrow(), 0);

  // With the true head the same call appends its rollback at seq 3.
  ASSERT_TRUE(store::append_generation(*log_, 2, events, mappings, 0, std::nullopt));
  EXPECT_EQ(log_->head_seq().value(), 3);
}

// The transaction takes the write lock before it reads the head: a writer
// holding it makes the generation fail at its start, never half way.
TEST_F(RebuildTest, TheGenerationTakesTheWriteLockBeforeReadingTheHead) {
  append_all(*log_, {EventPayload::UserMessage{.content = "x"}});
  support::db::PoolOptions options;
  options.connection = support::db::ConnectionOptions::file(db_file());
  // This second store over the same file waits only 50 ms on a busy database before failing.
  options.connection.busy_timeout = std::chrono::milliseconds(50);
  auto impatient = store::from_pool(support::db::Pool::open(std::move(options)).value(), session_log::testing::kSessionId);
  ASSERT_TRUE(impatient) << impatient.error().full();
  auto holder = support::db::Connection::open(support::db::ConnectionOptions::file(db_file()));
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE makes holder take SQLite's write lock and keep it until its ROLLBACK.
  ASSERT_TRUE(holder.value().execute_script("BEGIN IMMEDIATE"));
  const std::vector<GenerationEvent> events = {
      {"2025-06-01T10:00:00+00:00", std::nullopt, EventPayload::Rollback{.to_seq = 0}}};
  auto blocked = store::append_generation(*impatient.value(), 1, events, {}, 0, std::nullopt);
  ASSERT_FALSE(blocked);
  // The failure comes at the transaction's start, before the head is read.
  EXPECT_EQ(blocked.error().message(), "failed to begin generation");
  ASSERT_TRUE(holder.value().execute_script("ROLLBACK"));
  // Once the lock is released the same call succeeds, so the earlier failure came from the lock
  // alone.
  EXPECT_TRUE(store::append_generation(*impatient.value(), 1, events, {}, 0, std::nullopt));
}

}  // namespace
}  // namespace session_log::import
