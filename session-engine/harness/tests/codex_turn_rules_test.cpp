// The pure rules of the codex turn machine: request params, the reading of
// codex's answers and refusals, model entries and codex's approval answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/answers.hpp"
#include "session-engine/harness/codex_turns.hpp"

namespace codex_turn_rules_test {
namespace {

using nlohmann::json;
namespace harness = session_engine::harness;

// Builds a queued message with two uploads, an image and a text file, and message_seq 42. Only the
// image should produce an input item.
harness::QueuedCodexMessage message(bool skip, std::optional<std::string> model,
                                    std::optional<std::string> effort) {
  harness::QueuedCodexMessage out;
  out.content = "hello";
  out.uploads = {session_log::UserUpload{"blob", "cat.png", "image/png", 3, "/up/cat.png"},
                 session_log::UserUpload{"blob2", "notes.txt", "text/plain", 3, "/up/notes.txt"}};
  out.model = std::move(model);
  out.effort = std::move(effort);
  out.message_seq = 42;
  out.skip_permissions = skip;
  return out;
}

// skip_permissions chooses between "never" with full access and "on-request" with workspace
// writes. Model and effort appear only when set. The sequence number 42 is sent as the string
// "42".
TEST(CodexTurnRules, TurnStartParamsFollowTheMessagesSettings) {
  struct Case {
    const char* name;
    harness::QueuedCodexMessage message;
    json expected;
  };
  const std::vector<Case> cases = {
      {"asking, no model",
       message(false, std::nullopt, std::nullopt),
       {{"approvalPolicy", "on-request"}, {"sandboxPolicy", {{"type", "workspaceWrite"}}}}},
      {"skipping permissions, model and effort",
       message(true, "gpt-x", "high"),
       {{"approvalPolicy", "never"},
        {"sandboxPolicy", {{"type", "dangerFullAccess"}}},
        {"model", "gpt-x"},
        {"effort", "high"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json params = harness::turn_start_params("thread-1", c.message);
    EXPECT_EQ(params["threadId"], "thread-1");
    EXPECT_EQ(params["clientUserMessageId"], "42");
    // The content's item, then one for the image; the text file gives none.
    ASSERT_EQ(params["input"].size(), 2u);
    EXPECT_EQ(params["input"][1], (json{{"path", "/up/cat.png"}, {"type", "localImage"}}));
    // Erasing the keys shared by both cases leaves only the policy and model keys to compare.
    json rest = params;
    rest.erase("threadId");
    rest.erase("clientUserMessageId");
    rest.erase("input");
    EXPECT_EQ(rest, c.expected);
  }
  // A steer names the turn it expects and carries the same input, but none of the turn's settings.
  const json steer = harness::turn_steer_params("thread-1", "turn-9", message(true, "m", "e"));
  EXPECT_EQ(steer["expectedTurnId"], "turn-9");
  EXPECT_EQ(steer["clientUserMessageId"], "42");
  EXPECT_EQ(steer["input"].size(), 2u);
  EXPECT_FALSE(steer.contains("model")) << "a steer runs under the turn's own settings";
  EXPECT_FALSE(steer.contains("approvalPolicy"));
}

// The id is the word after the first "but found": leading white space is skipped and backquotes
// are stripped. Any white space, including a Unicode no-break space, ends the word. An empty word
// gives nullopt.
TEST(CodexTurnRules, ReportedTurnIdIsTheWordAfterButFound) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"backquoted", "expected turn `a` but found `turn-7` instead", "turn-7"},
      {"bare, at the end", "mismatch: but found turn-8", "turn-8"},
      {"first occurrence counts", "but found x1 and but found x2", "x1"},
      {"leading white space skipped", "but found \t  t3\nmore", "t3"},
      {"unicode white space ends the word", "but found t4\u00a0rest", "t4"},
      {"only backquotes", "but found `` then", std::nullopt},
      {"nothing after it", "but found   ", std::nullopt},
      {"no marker", "no active turn", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(harness::reported_turn_id(c.text), c.expected);
  }
}

// True means the steer was refused in a way that lets the message start its own turn. "thread not
// found" is not one of those.
TEST(CodexTurnRules, SteerRefusalsThatLeaveTheMessageATurnOfItsOwn) {
  struct Case {
    const char* text;
    bool own_turn;
  } cases[] = {
      {"codex error: no active turn", true},
      {"codex error: cannot steer a review turn", true},
      {"codex error: expected active turn id `a`", true},
      {"codex error: thread not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(harness::codex_steer_check(c.text), c.own_turn);
  }
}

// Classifies the turn/start answer. A non-empty string turn id means started. A failure text that
// begins with "codex error:" means rejected, so the bare "codex error" is a failure. Every other
// answer is a failure, and an absent answer means timed out.
TEST(CodexTurnRules, TurnStartOutcomes) {
  using Answer = std::optional<support::Result<json>>;
  struct Case {
    const char* name;
    Answer answer;
    // 0 started, 1 rejected, 2 failed, 3 timed out.
    std::size_t kind;  // index in TurnStartOutcome
    std::string text;  // turn id or message
  };
  const std::vector<Case> cases = {
      {"started", Answer(support::Result<json>(json{{"turn", {{"id", "t1"}}}})), 0, "t1"},
      {"codex's own error is a rejection",
       Answer(support::Result<json>(support::failure("codex error: bad input"))), 1,
       "codex error: bad input"},
      {"the exit of codex is a failure",
       Answer(
           support::Result<json>(support::failure("codex exited before responding to turn/start"))),
       2, "codex exited before responding to turn/start"},
      {"a short text is no rejection",
       Answer(support::Result<json>(support::failure("codex error"))), 2, "codex error"},
      {"empty turn id", Answer(support::Result<json>(json{{"turn", {{"id", ""}}}})), 2,
       "Codex returned a turn/start response without a turn id"},
      {"numeric turn id", Answer(support::Result<json>(json{{"turn", {{"id", 5}}}})), 2,
       "Codex returned a turn/start response without a turn id"},
      {"no turn", Answer(support::Result<json>(json::object())), 2,
       "Codex returned a turn/start response without a turn id"},
      {"timed out", std::nullopt, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = harness::classify_turn_start(c.answer);
    ASSERT_EQ(outcome.index(), c.kind);
    if (const auto* started = std::get_if<harness::TurnStarted>(&outcome))
      EXPECT_EQ(started->turn_id, c.text);
    if (const auto* rejected = std::get_if<harness::TurnRejected>(&outcome))
      EXPECT_EQ(rejected->message, c.text);
    if (const auto* failed = std::get_if<harness::TurnFailed>(&outcome))
      EXPECT_EQ(failed->message, c.text);
  }
}

// Only entries with hidden true are dropped. Entries that are not objects, or lack a model, still
// give an all-null entry. A null displayName falls back to the model, as with "c". Efforts keep
// only items that carry reasoningEffort.
TEST(CodexTurnRules, ModelEntriesLeaveOutHiddenModels) {
  const json data = json::parse(R"([
    {"model":"a","displayName":"A","description":"first","inputModalities":["text"],
     "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"other":1},{"reasoningEffort":"high"}],
     "defaultReasoningEffort":"low","hidden":false},
    {"model":"b","hidden":true},
    {"model":"c","displayName":null},
    {"displayName":7},
    "not an object"
  ])");
  const json expected = json::parse(R"([
    {"value":"a","displayName":"A","description":"first","inputModalities":["text"],
     "reasoningEfforts":["low","high"],"defaultReasoningEffort":"low"},
    {"value":"c","displayName":"c","description":null,"inputModalities":null,
     "reasoningEfforts":[],"defaultReasoningEffort":null},
    {"value":null,"displayName":null,"description":null,"inputModalities":null,
     "reasoningEfforts":[],"defaultReasoningEffort":null},
    {"value":null,"displayName":null,"description":null,"inputModalities":null,
     "reasoningEfforts":[],"defaultReasoningEffort":null}
  ])");
  EXPECT_EQ(harness::codex_model_entries(data), expected);
  // Data that is not an array gives an empty array.
  EXPECT_EQ(harness::codex_model_entries(json::object()), json::array())
      << "a data that is no array";
  EXPECT_EQ(harness::codex_model_entries(json::parse(R"([{"hidden":true}])")), json::array());
}

// A plain approval maps true to "accept" and false to "cancel". A prepared result is returned
// unchanged, with no decision added.
TEST(CodexTurnRules, ApprovalResultsForCodex) {
  EXPECT_EQ(harness::codex_approval_result(true, std::nullopt), (json{{"decision", "accept"}}));
  EXPECT_EQ(harness::codex_approval_result(false, std::nullopt), (json{{"decision", "cancel"}}));
  const json prepared = {{"answers", {{"q", {{"answers", {"x"}}}}}}};
  EXPECT_EQ(harness::codex_approval_result(true, prepared), prepared)
      << "a prepared result has no decision";
}

}  // namespace
}  // namespace codex_turn_rules_test
