/*
 * Checks how the harness titles a session and records settings changes. message_title is tested
 * directly on the shapes that user message content can take. The Recording fixture appends events
 * straight to the session log, has a harness::HarnessActor persist a settings change or rederive
 * the title, and then reads the result back from the log or the catalog row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"
#include "session-engine/harness/title.hpp"
#include "session-log/catalog/titles.hpp"

namespace harness_test {
namespace {

using nlohmann::json;

TEST(MessageTitle, TakesTheFirstTextItsWordsAndAtMostTwoHundredCodePoints) {
  // 199 one-byte a characters plus two é, two bytes each in UTF-8, make 201 code points; cutting
  // at 200 keeps the first é whole and drops the second.
  const std::string long_text = std::string(199, 'a') + "éé";
  struct Case {
    const char* name;
    json content;
    std::optional<std::string> title;
  };
  // Runs of spaces, tabs, line breaks and the no-break space collapse to single spaces and the
  // uploads block is dropped, so content that is only an uploads block has no title. In an array
  // only the first text element counts: the "later" element is not appended, and a first text
  // element whose text is not a string gives no title.
  const std::vector<Case> cases = {
      {"a string", "Fix the parser", "Fix the parser"},
      {"white space runs, a line break and an uploads block",
       "  Fix   the\n\tparser \u00a0now <user-uploads>\n- a.png\n</user-uploads>", "Fix the parser now"},
      {"only an uploads block", "<user-uploads>\n- a.png\n</user-uploads>", std::nullopt},
      {"the first text element of an array",
       json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "Look"}},
                    {{"type", "text"}, {"text", "later"}}}),
       "Look"},
      {"a first text element without text", json::array({{{"type", "text"}, {"text", 3}}}),
       std::nullopt},
      {"no text element", json::array({{{"type", "image"}}}), std::nullopt},
      {"an object", json{{"text", "x"}}, std::nullopt},
      {"cut at 200 code points, never inside a character", long_text,
       std::string(199, 'a') + "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_engine::harness::message_title(c.content), c.title);
  }
}

class Recording : public HarnessFixture {
 protected:
  // ASSERT_TRUE inside a helper ends only the helper, not the test that called it.
  void append(session_log::EventPayload payload) {
    ASSERT_TRUE(log_->append(std::nullopt, std::move(payload)));
  }
  static session_log::EventPayload user(json content) {
    return session_log::EventPayload::UserMessage{std::move(content), std::nullopt, {}, false};
  }
};

TEST_F(Recording, SettingsChangesAreRecordedOnlyWhenTheValueChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::string> to;
    bool recorded;
  };
  // From and to are compared as optionals. Equal values, both absent included, record nothing; any
  // change, including to or from absent, records one event.
  const std::vector<Case> cases = {
      {"true to true", "true", "true", false},
      {"both absent", std::nullopt, std::nullopt, false},
      {"absent to present", std::nullopt, "high", true},
      {"present to absent", "high", std::nullopt, true},
      {"changed", "false", "true", true},
  };
  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  // One actor serves every case; the log is counted before and after each run so that only this
  // case's event is looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = log_->events_from(0);
    ASSERT_TRUE(before);
    run([&]() -> boost::asio::awaitable<void> {
      co_await actor.persist_settings_change("effort", c.from, c.to);
    });
    auto after = log_->events_from(0);
    ASSERT_TRUE(after);
    ASSERT_EQ(after.value().size(), before.value().size() + (c.recorded ? 1 : 0));
    if (c.recorded) {
      const auto* change =
          after.value().back().payload.get_if<session_log::EventPayload::SettingsChanged>();
      ASSERT_NE(change, nullptr);
      EXPECT_EQ(change->field, "effort");
      EXPECT_EQ(change->from, c.from);
      EXPECT_EQ(change->to, c.to);
    }
    EXPECT_EQ(actor.last_seq(), 0) << "a settings change moves no live seq";
    ioc_.restart();
  }
}

TEST_F(Recording, TheTitleComesFromTheFirstUserMessageThatSurvivesRollbacks) {
  append(user("<user-uploads>\n- a.png\n</user-uploads>"));
  append(user("First   question"));
  append(user("Second question"));
  auto events = log_->events_from(0);
  ASSERT_TRUE(events);
  const auto keep_to = events.value()[0].seq;  // the rollback removes the first question
  // The first message holds only an uploads block and gives no title. The rollback keeps events up
  // to that message, so neither question after it counts and the title must come from the third
  // question.
  append(session_log::EventPayload::Rollback{keep_to, std::nullopt});
  append(user("Third question"));

  ScriptedAgent agent(root(), "claude", json::array());
  harness::HarnessActor actor(claude_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> { co_await actor.rederive_title(); });
  auto row = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(row.value()->title, std::optional<std::string>("Third question"));

  // A title the agent chose stays.
  ASSERT_TRUE(session_log::catalog::set_title(*catalog_, session_id_, "Agent title",
                                              session_log::TitleSource::harness, 1));
  // The first run left the io_context stopped, so it must be restarted before the second rederive.
  ioc_.restart();
  run([&]() -> boost::asio::awaitable<void> { co_await actor.rederive_title(); });
  row = session_log::catalog::session(*catalog_, session_id_);
  ASSERT_TRUE(row && row.value());
  EXPECT_EQ(row.value()->title, std::optional<std::string>("Agent title"));
}

}  // namespace
}  // namespace harness_test
