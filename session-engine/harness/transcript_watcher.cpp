// Following the agent's own record of the conversation: a timer asks the
// actor for a poll, and each poll imports the complete lines that the file
// gained since the cursor stored in the session's database.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session-engine/harness/harness_actor.hpp"
#include "session-log/catalog/titles.hpp"
#include "session-log/import/poll.hpp"
#include "support/blocking.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {


using boost::asio::awaitable;
using session_log::import::ImportSummary;

constexpr std::chrono::milliseconds kShortestInterval{10};

// Tells the actor `WatcherTick` at once and then after every interval, until
// the actor is gone or refuses the tell. Holds the actor only weakly.
awaitable<void> watcher_timer_task(support::WeakActorRef<HarnessMessage> actor,
                                   std::chrono::milliseconds interval, std::uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto told = actor.tell(WatcherTick{generation});
    if (!co_await std::move(told)) co_return;
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

void HarnessActor::start_watcher(std::filesystem::path path, std::chrono::milliseconds interval,
                                 bool live, bool force) {
  if (watcher_ && !force) return;
  const std::uint64_t generation = ++watcher_generation_;
  interval = std::max(interval, kShortestInterval);
  auto timer = support::spawn_task(executor_, watcher_timer_task(self_, interval, generation));
  auto previous = std::exchange(
      watcher_, TranscriptWatcher{std::move(path), interval, live, config_.driver == Driver::codex,
                                  std::move(timer), generation});
  if (previous) previous->timer.abort();
}

awaitable<void> HarnessActor::on(StartWatcher message) {
  start_watcher(std::move(message.jsonl_path), message.interval, /*live=*/false, /*force=*/true);
  message.reply.send(std::monostate{});
  co_return;
}

awaitable<void> HarnessActor::on(WatcherTick message) {
  co_await poll_transcript(message.generation);
}

awaitable<void> HarnessActor::catch_up_transcript() {
  if (config_.driver == Driver::codex || !watcher_) co_return;
  co_await poll_transcript(watcher_->generation);
}

awaitable<void> HarnessActor::poll_transcript(std::uint64_t generation) {
  if (!watcher_ || watcher_->generation != generation) co_return;
  // A codex rollout is written in bulk as a turn ends; read it between turns.
  if (watcher_->codex && tracker_.turn_active) co_return;
  if (config_.reimporting.borrow()) co_return;

  // The agent's own file appears with its first line and is silently
  // awaited; a file a client adopted is expected to be there, and each poll
  // that cannot find it says so.
  using session_log::import::MissingFile;
  const MissingFile missing = watcher_->live ? MissingFile::nothing_new : MissingFile::fails;
  auto poll = [log = config_.log, path = watcher_->path, codex = watcher_->codex,
               live = watcher_->live, missing] {
    return session_log::import::poll_transcript(*log, path, codex, live, {}, missing);
  };
  auto polled = co_await support::blocking(std::move(poll));
  const std::string session_text = config_.session_id.to_string();
  if (!polled) {
    kLog.warn("jsonl poll failed", {{"session_id", session_text}, {"err", polled.error()}});
    co_return;
  }
  const ImportSummary summary = std::move(polled).value();
  if (summary.appended != 0 || summary.reconciled != 0 || summary.rollbacks != 0) {
    kLog.debug("transcript poll imported records", {{"session_id", session_text},
                                                    {"appended", summary.appended},
                                                    {"reconciled", summary.reconciled},
                                                    {"rollbacks", summary.rollbacks},
                                                    {"skipped", summary.skipped},
                                                    {"unreadable", summary.unreadable}});
  } else {
    SUPPORT_LOG(kLog, support::log::Level::trace, "transcript poll idle",
                {{"session_id", session_text}, {"skipped", summary.skipped}});
  }
  if (summary.ai_title) {
    kLog.debug("adopting transcript title",
               {{"session_id", session_text}, {"title", *summary.ai_title}});
    // Over a missing or derived title only; a failure leaves the title as it was.
    auto store = [catalog = config_.catalog, id = config_.session_id, title = *summary.ai_title] {
      return session_log::catalog::set_title(*catalog, id, title, session_log::TitleSource::harness,
                                             /*bound=*/0);
    };
    (void)co_await support::blocking(std::move(store));
  } else if (summary.appended != 0) {
    co_await rederive_title();
  }
}

}  // namespace session_engine::harness
