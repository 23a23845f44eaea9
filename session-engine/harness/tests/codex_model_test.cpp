/*
 * Tests how the harness actor follows Codex model changes and how its output reader reports to the
 * actor. announced lists the models named by the log's SessionInit events, so a test can count
 * announcements. ingest_codex_event updates the actor's model field. Once a thread has started, it
 * also announces a changed model through the log; if that append fails, the model and the
 * translator are rolled back. A small Mailbox actor stands in for the harness's own mailbox, to
 * show that the reader forwards each codex message and then one end report tagged with the process
 * generation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session-engine/harness/tests/harness_fixture.hpp"

namespace harness_test {
namespace codex_model_test {

using nlohmann::json;

class CodexModel : public HarnessFixture {
 protected:
  // The models named by the log's session_init events, in order.
  std::vector<std::string> announced() {
    auto events = log_->events_from(1);
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    for (const auto& event : events.value()) {
      if (const auto* init = event.payload.get_if<session_log::EventPayload::SessionInit>()) {
        out.push_back(init->model);
      }
    }
    return out;
  }
};

TEST_F(CodexModel, WithoutATranscoderOnlyTheFieldChanges) {
  ScriptedAgent agent(root(), "codex", json::array());
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  // The model reported before any process or thread exists.
  EXPECT_EQ(actor.codex_model(), "codex");
  run([&]() -> boost::asio::awaitable<void> {
    auto announced = co_await actor.ingest_codex_event("gpt-5.4");
    EXPECT_TRUE(announced.has_value());
  });
  EXPECT_EQ(actor.codex_model(), "gpt-5.4");
  // Nothing is logged, since without a started thread there is no transcoder to announce through.
  EXPECT_TRUE(announced().empty());
}

TEST_F(CodexModel, AChangeIsAnnouncedOnceAndAFailedAnnouncementIsTriedAgain) {
  ScriptedAgent agent(root(), "codex", codex_script::open_thread("thread/start", {{"id", "thr-1"}}));
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return;
    }
    // The model the thread already runs with: nothing to say.
    CO_ASSERT_TRUE((co_await actor.ingest_codex_event("gpt-5.4")).has_value());

    // Makes log appends fail, so the announcement of the new model cannot be stored.
    block_appends(true);
    auto refused = co_await actor.ingest_codex_event("gpt-6-sol");
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message(), "failed to append canonical event batch");
    EXPECT_EQ(actor.codex_model(), "gpt-5.4");
    // The failed announcement restores both the actor's model and the translator's, so the next
    // call with the same model still counts as a change.
    EXPECT_EQ(actor.codex_translator()->model, "gpt-5.4") << "the transcoder is put back";

    block_appends(false);
    CO_ASSERT_TRUE((co_await actor.ingest_codex_event("gpt-6-sol")).has_value());
    EXPECT_EQ(actor.codex_model(), "gpt-6-sol");
    EXPECT_EQ(actor.codex_translator()->model, "gpt-6-sol");
    // The same model a second time is not a change, which is why the final list names gpt-6-sol
    // only once.
    CO_ASSERT_TRUE((co_await actor.ingest_codex_event("gpt-6-sol")).has_value());
    co_await actor.stop_process("test over");
  });
  // "gpt-5.4" comes from the thread start; ingesting it again added nothing.
  EXPECT_EQ(announced(), (std::vector<std::string>{"gpt-5.4", "gpt-6-sol"}));
}

// Stands in for the actor's mailbox: keeps what a codex reader tells it
// (the codex messages and the end of the output), not the actor's other
// reports.
class Mailbox {
 public:
  using Message = harness::HarnessMessage;
  // seen is shared with the test, so the collected messages stay readable after the mailbox stops.
  explicit Mailbox(std::shared_ptr<std::vector<Message>> seen) : seen_(std::move(seen)) {}
  boost::asio::awaitable<void> on_start(support::ActorContext<Message>&) { co_return; }
  boost::asio::awaitable<void> handle(Message message, support::ActorContext<Message>&) {
    if (std::holds_alternative<harness::CodexMessage>(message) ||
        std::holds_alternative<claude::DriverEnded>(message)) {
      seen_->push_back(std::move(message));
    }
    co_return;
  }
  boost::asio::awaitable<void> on_stop(support::ActorContext<Message>&) { co_return; }

 private:
  std::shared_ptr<std::vector<Message>> seen_;
};

TEST_F(CodexModel, TheReaderForwardsEveryMessageThenOneEndTaggedWithTheProcess) {
  // After the thread opens, codex writes a notification and a request, then exits.
  const json steps = codex_script::steps(
      {codex_script::open_thread("thread/start", {{"id", "thr-1"}}),
       json::array({{{"write", {{"method", "thread/tokenUsage/updated"}, {"params", {{"n", 1}}}}}},
                    {{"write", {{"id", 90}, {"method", "item/tool/call"}, {"params", json::object()}}}},
                    {{"exit", 0}}})});
  ScriptedAgent agent(root(), "codex", steps);
  // The test keeps its own handle to what the mailbox collects, so it can poll the count and read
  // the messages.
  auto seen = std::make_shared<std::vector<harness::HarnessMessage>>();
  harness::HarnessActor actor(codex_config(agent), ioc_.get_executor());
  auto box = support::spawn_actor(ioc_.get_executor(), std::make_unique<Mailbox>(seen));
  // Sends the actor's reports, including its reader's, to this mailbox instead of a harness
  // mailbox.
  actor.set_self(box.weak());
  run([&]() -> boost::asio::awaitable<void> {
    auto started = co_await actor.start_process();
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return;
    }
    // Three messages are expected: the notification, the request with id 90, and the end of output
    // after codex exits.
    EXPECT_TRUE(co_await eventually([&] { return seen->size() >= 3; }));
    // The generation of the process that wrote the messages; both the forwarded message and the
    // end report must carry it.
    const auto generation = actor.process_generation();
    // Stopping the mailbox first keeps anything the stop itself reports out of seen, so the count
    // of three holds.
    box.stop();
    co_await actor.stop_process("test over");
    CO_ASSERT_TRUE(seen->size() == 3u);
    const auto* note = std::get_if<harness::CodexMessage>(&(*seen)[0]);
    CO_ASSERT_TRUE(note != nullptr);
    EXPECT_EQ(note->generation, generation);
    EXPECT_EQ(std::get<codex::ServerNotification>(note->message).method, "thread/tokenUsage/updated");
    const auto* request = std::get_if<harness::CodexMessage>(&(*seen)[1]);
    CO_ASSERT_TRUE(request != nullptr);
    EXPECT_EQ(std::get<codex::ServerRequest>(request->message).id, 90);
    const auto* ended = std::get_if<claude::DriverEnded>(&(*seen)[2]);
    CO_ASSERT_TRUE(ended != nullptr);
    EXPECT_EQ(ended->generation, generation);
  });
}

}  // namespace codex_model_test
}  // namespace harness_test
