// Control requests the daemon sends to claude, their deadlines, and what
// claude's answers do to the session.

#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "claude-agent-sdk/direct_requests.hpp"
#include "session-engine/harness/claude_start.hpp"
#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "session-log/catalog/mcp.hpp"
#include "session-log/catalog/sessions.hpp"
#include "session-log/event_writer.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// How long a catalog write that makes a confirmed change durable may take.
constexpr auto kPersistenceBound = std::chrono::seconds(15);
// How long the harness's own context measurement waits for claude.
constexpr auto kMeasurementBound = std::chrono::seconds(15);

// The one failure text a waiter gets both when its deadline task reports first and when claude's
// answer arrives after the deadline, so the asker cannot tell the two paths apart.
constexpr const char* kTimedOut = "timed out waiting for control response";
// Field names used in the SettingsChanged events that persist_settings_change appends after a
// model switch or an MCP server replacement.
const std::string kModelField = "model";
const std::string kMcpServersField = "mcp_servers";

// Asks the actor, through its own message, for claude's context usage. The
// figures themselves come back with claude's answer; a failure is only logged.
awaitable<void> measure_context_task(support::WeakActorRef<HarnessMessage> actor,
                                     std::string session_text) {
  // The weak reference is held strongly only long enough to post the ask; if the actor is already
  // gone, nothing is sent and nothing is logged.
  auto strong = actor.lock();
  if (!strong) co_return;
  // A fresh id keys the waiter that handle_control_rpc registers; claude's control_response
  // carrying the same id is what resolve_control_response later matches.
  std::string request_id = claude::new_request_id();
  claude::OutgoingMessage request =
      claude::OutgoingControlRequest{request_id, claude::GetContextUsageRequest{}};
  // The same bound is the waiter's deadline inside the actor and the limit of the ask itself.
  const auto deadline = Clock::now() + kMeasurementBound;
  // This ControlRpc takes the same path as any external request; for a Measure purpose,
  // resolve_control_response publishes the usage figures before it answers here.
  auto asked = strong->ask<support::Result<nlohmann::json>>(
      [&](support::Reply<support::Result<nlohmann::json>> reply) {
        return ControlRpc{control_purpose::Measure{}, request_id, std::move(request), deadline,
                          std::move(reply)};
      },
      kMeasurementBound);
  // The strong reference is dropped before the await, so this task does not hold the actor while
  // claude answers.
  strong.reset();
  auto answer = co_await std::move(asked);
  // There are two failure layers. The outer result fails when the ask itself does not complete.
  // The inner one carries a refusal or error from the actor or from claude. Either one is only
  // logged at debug level.
  if (!answer) {
    const support::Error error(support::describe(answer.error()));
    kLog.debug("could not measure the context", {{"session_id", session_text}, {"err", error}});
  } else if (!answer.value()) {
    kLog.debug("could not measure the context",
               {{"session_id", session_text}, {"err", answer.value().error()}});
  }
}

// Two missing figures are equal. One present and one missing differ. Two present figures compare
// by value.
bool same_figure(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;  // a NaN never equals
}

// All three figures must match for a reading to count as a repeat that publish_usage_update skips.
bool same_usage(const claude::ContextUsage& a, const claude::ContextUsage& b) {
  return same_figure(a.percentage, b.percentage) && a.total_tokens == b.total_tokens &&
         a.max_tokens == b.max_tokens;
}

// Returns a pointer into `object` that stays valid while `object` lives. It is null when `object`
// is not a JSON object or lacks the member, so callers can probe claude's answers without catching
// exceptions.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Absent and non-string members both yield nothing. For example, {"error": 5} gives nullopt, and
// callers fall back to their default text.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  const auto* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

awaitable<void> HarnessActor::on(ControlRpc message) { co_await handle_control_rpc(std::move(message)); }

awaitable<void> HarnessActor::on(ControlTimedOut message) {
  co_await handle_control_timed_out(std::move(message));
}

// The outer empty optional means `limit` passed before the write finished; the inner Result is the
// write's own outcome. With no process, a codex process, or a claude process whose stdin writer is
// gone, it fails at once without waiting.
awaitable<std::optional<support::Result<void>>> HarnessActor::send_to_claude(
    claude::OutgoingMessage message, Clock::duration limit) {
  auto* driver = process_ ? std::get_if<ClaudeDriver>(&*process_) : nullptr;
  if (driver == nullptr || !driver->stdin_writer) {
    co_return support::Result<void>(support::failure("session has no running claude process"));
  }
  auto sending = support::within(limit, driver->stdin_writer->send(std::move(message)));
  co_return co_await std::move(sending);
}

awaitable<void> HarnessActor::handle_control_rpc(ControlRpc rpc) {
  // Refreshed even for requests refused below.
  last_activity_ = Clock::now();
  // Every early refusal answers the asker directly. No waiter exists yet, so nothing else would
  // ever answer it.
  auto refuse = [&rpc](support::Error error) { rpc.reply.send(support::failure(std::move(error))); };

  // A request that waited in the mailbox past its deadline is refused before anything reaches
  // claude.
  if (Clock::now() >= rpc.deadline) co_return refuse(support::Error("control request deadline elapsed"));
  if (config_.driver == Driver::codex) {
    co_return refuse(support::Error("control RPCs are not supported for codex sessions"));
  }
  // This check runs before ensure_started, so a refused replacement never spawns claude.
  if (const auto* replace = std::get_if<control_purpose::ReplaceMcpServers>(&rpc.purpose)) {
    const auto own = sdk_mcp_->server_names();
    for (const auto& name : own) {
      if (replace->servers.count(name) != 0) {
        co_return refuse(control_refused(
            name + " is fernhollow's own MCP server and cannot be replaced"));
      }
    }
    // The in-process servers go with the requested ones, or claude would
    // drop them; the waiter keeps the requested ones alone, to persist.
    nlohmann::json servers = nlohmann::json::object();
    // The requested map is copied into JSON; rpc.purpose keeps the original, so the waiter later
    // persists only the servers that were asked for.
    for (const auto& [name, server] : replace->servers) servers[name] = server;
    // The outgoing request is rebuilt, replacing whatever the asker built, with the in-process
    // servers merged back in by sdk_mcp_server_entries.
    rpc.request = claude::OutgoingControlRequest{
        rpc.request_id, claude::McpSetServersRequest{sdk_mcp_server_entries(std::move(servers), own)}};
  }
  // A measurement never starts a process: with none running it is refused, while every other
  // purpose goes on to ensure_started and may spawn claude.
  if (std::holds_alternative<control_purpose::Measure>(rpc.purpose) && !process_) {
    co_return refuse(support::Error("no claude process to measure the context of"));
  }
  auto started = co_await ensure_started();
  if (!started) co_return refuse(std::move(started).error());

  const std::string session_text = config_.session_id.to_string();
  const auto kind = kind_of(rpc.purpose);
  kLog.debug("control rpc sent", {{"session_id", session_text},
                                  {"request_id", rpc.request_id},
                                  {"state_change", is_state_change(kind)},
                                  {"in_flight", static_cast<std::uint64_t>(control_waiters_.size())}});
  // Generation and serial tie the deadline report to this waiter of this process. A report for an
  // older waiter under the same id, or for a process that has since stopped (stop_process bumps
  // the generation), finds no match in take_if.
  const std::uint64_t generation = process_generation_;
  const std::uint64_t serial = control_waiters_.next_serial();
  // The deadline task is spawned before the waiter is inserted and is owned by it; finish aborts
  // it when the waiter is answered any other way.
  auto deadline_task = support::spawn_task(
      executor_, control_deadline_task(self_, ControlTimedOut{rpc.request_id, generation, serial},
                                       rpc.deadline));
  auto displaced = control_waiters_.insert(
      rpc.request_id, ControlWaiter{std::move(rpc.purpose), generation, serial, rpc.deadline,
                                    std::move(rpc.reply), std::move(deadline_task)});
  // A waiter already under this id is answered with a failure rather than dropped, so each asker
  // gets exactly one reply.
  if (displaced) displaced->finish(support::failure("duplicate control request id"));

  // The write is bounded by whatever time remains before rpc.deadline.
  auto sending = send_to_claude(std::move(rpc.request), rpc.deadline - Clock::now());
  auto sent = co_await std::move(sending);
  // After a successful write the waiter stays registered. Its reply comes later from
  // resolve_control_response, from the deadline task, or from a process stop.
  if (sent && *sent) co_return;
  support::Error error = sent ? std::move(*sent).error()
                              : support::Error("control request delivery timed out");
  // take_if rather than take: while the write was awaited, the waiter may have been answered or
  // replaced by a newer request under the same id, and that newer one must not be failed here.
  auto waiter = control_waiters_.take_if(rpc.request_id, generation, serial);
  // The waiter is taken out before the process is stopped. stop_process fails every registered
  // waiter with its own reason, and this one should get the delivery error instead.
  co_await cut_turn_short("control request delivery failed");
  if (waiter) waiter->finish(support::failure(std::move(error)));
}

awaitable<void> HarnessActor::handle_control_timed_out(ControlTimedOut report) {
  // Answered, failed or replaced meanwhile: the report is about a waiter
  // that no longer waits, whoever holds its id now.
  auto waiter = control_waiters_.take_if(report.request_id, report.generation, report.serial);
  if (!waiter) co_return;
  waiter->finish(support::failure(kTimedOut));
  // A timed-out query or command only fails its asker. A timed-out state change also stops the
  // process and records the turn as cut short.
  if (is_state_change(kind_of(waiter->purpose))) co_await cut_turn_short("state control request timed out");
}

void HarnessActor::fail_control_waiters(const std::string& reason) {
  // take_all empties the table first, so finish runs on waiters that are no longer registered.
  // Called by stop_process and retire_process.
  for (auto& waiter : control_waiters_.take_all()) waiter.finish(support::failure(reason));
}

awaitable<void> HarnessActor::resolve_control_response(const std::string& request_id,
                                                      const nlohmann::json& body) {
  const std::string session_text = config_.session_id.to_string();
  // Matching by id alone suffices here: every stop or retirement empties the table, so only
  // waiters of the running process remain.
  auto taken = control_waiters_.take(request_id);
  if (!taken) {
    // An answer whose waiter already timed out, failed or was replaced lands here and is only
    // traced.
    kLog.trace("control response has no waiter", {{"session_id", session_text}, {"request_id", request_id}});
    co_return;
  }
  ControlWaiter waiter = std::move(*taken);
  const auto kind = kind_of(waiter.purpose);
  // Judged against the waiter's own deadline, since the deadline task may not have reported yet.
  const bool late = Clock::now() >= waiter.deadline;
  kLog.debug("control response resolved", {{"session_id", session_text},
                                           {"request_id", request_id},
                                           {"late", late},
                                           {"state_change", is_state_change(kind)}});
  // The waiter is already out of the table, so its report could no longer end it; aborting stops
  // the timer now, before the awaits below.
  waiter.deadline_task.abort();
  auto answer = [&waiter](support::Result<nlohmann::json> result) { waiter.finish(std::move(result)); };

  // A rewind has happened or not on claude's side whatever the clock says,
  // so its answer is always recorded.
  if (late && kind != ControlPurposeKind::rewind) {
    answer(support::failure(kTimedOut));
    if (is_state_change(kind)) co_await cut_turn_short("state control response arrived after its deadline");
    co_return;
  }

  // A refusal from claude has subtype "error"; its "error" member, when it is a string, becomes
  // the refusal text.
  if (const auto* subtype = member(body, "subtype"); subtype != nullptr && *subtype == "error") {
    // A refused rewind did not happen, so the pending rewind row is cleared. A failure to clear
    // only warns, and the row is left for settle_pending_claude_rewind at the next start.
    if (kind == ControlPurposeKind::rewind) {
      auto clear = [log = config_.log] { return log->clear_pending_claude_rewind(); };
      if (auto cleared = co_await support::blocking(std::move(clear)); !cleared) {
        kLog.warn("failed to clear a refused claude rewind",
                  {{"session_id", session_text}, {"err", cleared.error()}});
      }
    }
    answer(support::failure(
        control_refused(text_member(body, "error").value_or("control request refused"))));
    co_return;
  }

  const nlohmann::json* payload_member = member(body, "response");
  // A missing "response" member becomes JSON null, which is then what command, query and measure
  // askers receive.
  nlohmann::json payload = payload_member != nullptr ? *payload_member : nlohmann::json();

  switch (kind) {
    case ControlPurposeKind::command:
    case ControlPurposeKind::query:
      answer(std::move(payload));
      break;

    case ControlPurposeKind::measure:
      // publish_usage_update drops a reading equal to the last one, so an unchanged measurement
      // reaches no live client.
      publish_usage_update(claude::context_usage_from_value(payload));
      answer(std::move(payload));
      break;

    case ControlPurposeKind::switch_model: {
      const std::string model = std::get<control_purpose::SwitchModel>(waiter.purpose).model;
      // The catalog write runs off the actor thread within kPersistenceBound; the asker learns of
      // success only once the model is stored.
      auto store = [catalog = config_.catalog, id = config_.session_id, model] {
        return session_log::catalog::set_model(*catalog, id, model);
      };
      auto storing = support::within(kPersistenceBound, support::blocking(std::move(store)));
      auto stored = co_await std::move(storing);
      // On a timeout or a failed write, the process is stopped and config_.launch.model is left
      // unchanged, so a later start uses the old model.
      if (!stored) {
        answer(support::failure("timed out while persisting the model control response"));
        co_await cut_turn_short("model control persistence exceeded its deadline");
      } else if (!*stored) {
        answer(support::failure(std::move(*stored).error()));
        co_await cut_turn_short("model control persistence failed");
      } else {
        // std::exchange yields the previous launch model as `from`. Switching from "a" to "b" logs
        // SettingsChanged{model, a, b}; switching to the same model logs nothing, because
        // persist_settings_change skips equal values.
        const std::optional<std::string> from = std::exchange(config_.launch.model, model);
        const std::optional<std::string> to = model;
        answer(std::move(payload));
        co_await persist_settings_change(kModelField, from, to);
      }
      break;
    }

    case ControlPurposeKind::replace_mcp_servers: {
      // Copied, not moved, so the waiter stays whole until answer runs.
      const auto servers = std::get<control_purpose::ReplaceMcpServers>(waiter.purpose).servers;
      auto read = [catalog = config_.catalog, id = config_.session_id] {
        return session_log::catalog::session_mcp_servers(*catalog, id);
      };
      // The previous set is read only to describe the change. A failed read leaves `from` empty
      // rather than failing the request.
      auto previous = co_await support::blocking(std::move(read));
      auto store = [catalog = config_.catalog, id = config_.session_id, servers] {
        return session_log::catalog::set_mcp_servers(*catalog, id, servers);
      };
      auto storing = support::within(kPersistenceBound, support::blocking(std::move(store)));
      auto stored = co_await std::move(storing);
      if (!stored) {
        answer(support::failure("timed out while persisting the MCP servers"));
        co_await cut_turn_short("MCP server persistence exceeded its deadline");
      } else if (!*stored) {
        answer(support::failure(std::move(*stored).error()));
        co_await cut_turn_short("MCP server persistence failed");
      } else {
        std::optional<std::string> from;
        // join_with_commas gives nothing for an empty set. For example, {a,b} replaced by {b} logs
        // "a,b" to "b", and replacing no servers with none logs nothing.
        if (previous) from = join_with_commas(previous.value());
        const std::optional<std::string> to = join_with_commas(servers);
        // Unlike the model case, the settings event is appended before the asker is answered.
        co_await persist_settings_change(kMcpServersField, from, to);
        answer(std::move(payload));
      }
      break;
    }

    case ControlPurposeKind::rewind: {
      const auto* rewound = member(payload, "rewound");
      // Only a literal true counts as rewound; a missing member or any other value takes the
      // declined branch.
      if (rewound != nullptr && *rewound == true) {
        auto anchor = text_member(payload, "precedingAssistantUuid");
        // The usage shown is reset and a fresh measurement is queued before the log is rolled
        // back.
        publish_state_update();
        record_context_usage();
        // complete_claude_rewind takes the optional anchor. last_seq_ moves to the event it
        // returns, and the title is derived again from the shortened conversation.
        auto complete = [log = config_.log, anchor] { return log->complete_claude_rewind(anchor); };
        auto completed = co_await support::blocking(std::move(complete));
        if (completed) {
          last_seq_ = completed.value().seq;
          co_await rederive_title();
          // The asker receives the logged rewind event rather than claude's payload.
          answer(session_log::event_value(completed.value()));
        } else {
          kLog.error("claude rewound but the rollback was not logged",
                     {{"session_id", session_text}, {"err", completed.error()}});
          answer(support::failure(std::move(completed).error()));
        }
      } else {
        // A declined rewind clears the pending row, as a refused one does.
        auto clear = [log = config_.log] { return log->clear_pending_claude_rewind(); };
        if (auto cleared = co_await support::blocking(std::move(clear)); !cleared) {
          kLog.warn("failed to clear a declined claude rewind",
                    {{"session_id", session_text}, {"err", cleared.error()}});
        }
        answer(support::failure(rollback_refused(
            "claude declined the rollback: " + text_member(payload, "error").value_or("rollback refused"))));
      }
      break;
    }
  }
}

void HarnessActor::publish_usage_update(const claude::ContextUsage& usage) {
  // A repeat of the last published reading is dropped; otherwise the reading is stored and sent as
  // a system event tagged with the latest log sequence number.
  if (context_usage_ && same_usage(*context_usage_, usage)) return;
  context_usage_ = usage;
  live_.send(LiveUpdate{claude::Event(claude::SystemEvent(usage)), last_seq_});
}

void HarnessActor::publish_state_update() {
  // The reading of the last assistant message belongs to the conversation
  // as it was; what follows a rewind or a start is measured afresh.
  last_usage_reading_.reset();
  // An all-empty reading tells clients the usage is unknown until measured again. It is itself
  // skipped when the last published reading was already empty.
  publish_usage_update(claude::ContextUsage{});
}

void HarnessActor::record_context_usage() {
  // Fire-and-forget. The task holds the actor only weakly and posts a Measure request through the
  // mailbox, so the measurement is taken by a later handler, not inside the current one.
  support::spawn_task(executor_, measure_context_task(self_, config_.session_id.to_string()));
}

}  // namespace session_engine::harness
