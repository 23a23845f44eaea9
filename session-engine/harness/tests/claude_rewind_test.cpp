/*
 * Tests how starting a harness actor settles a pending claude rewind, and where the transcript
 * path is found. Each settlement case writes a transcript, records a pending rewind with a byte
 * offset into it, and starts the process. It then checks two things: whether a Rollback event
 * anchored at a leafUuid was appended, and whether the pending row survived. Only lines from the
 * offset on are scanned, and only a last-prompt record with rewound as boolean true and a leafUuid
 * counts as a cut. The path test varies the child's environment against fixed daemon values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session-engine/harness/claude_rewind.hpp"
#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

constexpr const char* kUpstream = "0b6f8f52-2a9e-4c55-9a51-upstream";

// One JSONL line: compact JSON followed by a newline.
std::string line(const json& value) { return value.dump() + "\n"; }

// A last-prompt record marking a rewind. A null leaf leaves out leafUuid, giving a rewind that
// cannot serve as an anchor.
std::string rewound(const char* leaf) {
  json record = {{"type", "last-prompt"}, {"lastPrompt", "hi"}, {"rewound", true}};
  if (leaf != nullptr) record["leafUuid"] = leaf;
  return line(record);
}

// Lines that must never count as a cut: another record type, a line that is not JSON, and rewound
// given as the string "true" or the number 1 instead of a boolean.
const std::string kPlainLines = line({{"type", "summary"}, {"summary", "s"}, {"leafUuid", "x"}}) +
                                "not json at all\n" +
                                line({{"type", "last-prompt"}, {"leafUuid", "text-true"},
                                      {"rewound", "true"}}) +
                                line({{"type", "last-prompt"}, {"leafUuid", "number-one"},
                                      {"rewound", 1}});

class ClaudeRewindSettlement : public HarnessFixture {};

TEST_F(ClaudeRewindSettlement, DecidesFromTheTranscriptTailWhetherTheCutHappened) {
  enum class Transcript { none, file, directory };
  struct Case {
    const char* name;
    bool upstream_known;
    Transcript transcript;
    std::string before_offset;  // written before the offset
    std::string after_offset;   // written from the offset on
    std::int64_t extra_offset;  // added to the offset
    bool start_succeeds;
    std::optional<std::string> anchor;  // the rollback's anchor; none: no rollback
    bool row_kept;
  };
  // Offsets are byte counts: the length of before_offset plus extra_offset. With an extra 100 and
  // nothing after it, the offset lies past the end of the file.
  const std::vector<Case> cases = {
      {"no upstream id: did not happen", false, Transcript::file, "", rewound("leaf-a"), 0, true,
       std::nullopt, false},
      {"missing transcript: did not happen", true, Transcript::none, "", "", 0, true, std::nullopt,
       false},
      {"unreadable transcript: the start fails and the row stays", true, Transcript::directory, "",
       "", 0, false, std::nullopt, true},
      {"offset beyond the end: nothing scanned", true, Transcript::file, rewound("leaf-a"), "", 100,
       true, std::nullopt, false},
      {"a cut before the offset is not seen", true, Transcript::file, rewound("leaf-a"), kPlainLines,
       0, true, std::nullopt, false},
      {"a cut after the offset: happened", true, Transcript::file, kPlainLines, rewound("leaf-b"), 0,
       true, "leaf-b", false},
      {"the first cut with a leafUuid wins", true, Transcript::file, "",
       rewound(nullptr) + kPlainLines + rewound("leaf-c") + rewound("leaf-d"), 0, true, "leaf-c",
       false},
  };
  const auto home = root() / "claude-home";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent name is made unique from the case's index, so each case counts only its own runs.
    ScriptedAgent agent(root(), std::string("claude-") + std::to_string(&c - cases.data()),
                        json::array());
    auto config = claude_config(agent);
    config.launch.env.emplace_back("CLAUDE_CONFIG_DIR", home.string());
    if (c.upstream_known) config.upstream_session_id = kUpstream;
    // The path is computed even when no upstream id is known. This way a transcript holding a cut
    // still exists for the case that must ignore it.
    const auto path = harness::claude_transcript_path(config.launch, work_dir(), kUpstream);
    ASSERT_TRUE(path.has_value());
    // Every case resolves to the same path, so the previous case's file or directory is removed
    // first.
    std::filesystem::remove_all(*path);
    std::filesystem::create_directories(path->parent_path());
    if (c.transcript == Transcript::file) {
      std::ofstream(*path) << c.before_offset << c.after_offset;
    } else if (c.transcript == Transcript::directory) {
      std::filesystem::create_directories(*path);
    }
    const auto offset = static_cast<std::int64_t>(c.before_offset.size()) + c.extra_offset;
    // The pending rewind targets sequence 7, so a settled cut must produce a Rollback with to_seq
    // 7.
    ASSERT_TRUE(log_->record_claude_rewind(/*to_seq=*/7, offset));
    auto events_before = log_->events_from(0);
    ASSERT_TRUE(events_before);

    harness::HarnessActor actor(std::move(config), ioc_.get_executor());
    run([&]() -> boost::asio::awaitable<void> {
      auto started = co_await actor.start_process();
      EXPECT_EQ(started.has_value(), c.start_succeeds);
      // A transcript that is a directory cannot be read. The start fails with a message naming the
      // path, and no agent is run.
      if (!started) {
        EXPECT_EQ(started.error().message(), "failed to read " + path->string());
      } else {
        EXPECT_TRUE(co_await agent_read(agent, 1));
      }
      co_await actor.stop_process("case over");
    });

    EXPECT_EQ(agent.runs().size(), c.start_succeeds ? 1u : 0u);
    auto pending = log_->pending_claude_rewind();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending.value().has_value(), c.row_kept);
    auto events = log_->events_from(0);
    ASSERT_TRUE(events);
    // A cut appends exactly one event, a Rollback, and the actor's last_seq moves to that event.
    if (c.anchor) {
      ASSERT_EQ(events.value().size(), events_before.value().size() + 1);
      const auto& event = events.value().back();
      const auto* rollback = event.payload.get_if<session_log::EventPayload::Rollback>();
      ASSERT_NE(rollback, nullptr);
      EXPECT_EQ(rollback->to_seq, 7);
      EXPECT_EQ(rollback->claude_anchor, c.anchor);
      EXPECT_EQ(actor.last_seq(), event.seq);
    } else {
      EXPECT_EQ(events.value().size(), events_before.value().size());
      EXPECT_EQ(actor.last_seq(), 0);
    }
    // The log is shared across cases, so a kept row is cleared before the next case records its
    // own.
    if (c.row_kept) {
      ASSERT_TRUE(log_->clear_pending_claude_rewind());
    }
    ioc_.restart();
  }
}

TEST(ClaudeTranscriptPath, FollowsTheChildsOwnHomeAndTakesAnEmptyConfigDirAsUnset) {
  // The daemon's own values, which the child inherits unless told otherwise.
  const char* home = std::getenv("HOME");
  // HOME is saved so it can be put back afterwards; CLAUDE_CONFIG_DIR is simply unset at the end.
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("CLAUDE_CONFIG_DIR", "/daemon-config", 1);
  ::setenv("HOME", "/daemon-home", 1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // the child's own
    std::string home;                                      // where projects/ is
  };
  // A non-empty config dir wins, with the child's taking precedence over the daemon's. An empty
  // one falls back to .claude under HOME, again with the child's HOME before the daemon's. The
  // work directory /w becomes the project folder -w.
  const std::vector<Case> cases = {
      {"inherited", {}, "/daemon-config"},
      {"the child's config dir", {{"CLAUDE_CONFIG_DIR", "/child-config"}}, "/child-config"},
      {"an empty config dir falls back to the daemon's home",
       {{"CLAUDE_CONFIG_DIR", ""}},
       "/daemon-home/.claude"},
      {"an empty config dir with the child's own home",
       {{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/child-home"}},
       "/child-home/.claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claude::ClaudeOptions launch;
    launch.env = c.env;
    auto path = harness::claude_transcript_path(launch, "/w", kUpstream);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute()) << *path;
    EXPECT_EQ(*path, std::filesystem::path(c.home) / "projects" / "-w" /
                         (std::string(kUpstream) + ".jsonl"));
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

}  // namespace
}  // namespace harness_test
