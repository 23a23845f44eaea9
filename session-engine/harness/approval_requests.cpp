// The agent's permission requests, their answers and withdrawals, the other
// control requests claude sends, and the uploads the agent may read freely.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "session-engine/harness/harness_actor.hpp"
#include "session-engine/transcode/server_requests.hpp"
#include "session-log/catalog/uploads.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "session-engine/harness/harness_log.hpp"

namespace session_engine::harness {

namespace {

using boost::asio::awaitable;

// The subtype of a request this build cannot answer, as text.
std::string subtype_text(const nlohmann::json& request) {
  // A non-object request or one without subtype gives "unknown"; a non-string subtype is dumped as
  // JSON, so 7 becomes "7".
  if (request.is_object()) {
    if (auto found = request.find("subtype"); found != request.end()) {
      return found->is_string() ? found->get<std::string>() : found->dump();
    }
  }
  return "unknown";
}

}  // namespace

// Delegates to respond_approval, which does the delivery, logging and persisting.
awaitable<void> HarnessActor::on(RespondApproval message) { co_await respond_approval(std::move(message)); }

awaitable<void> HarnessActor::answer_claude_control_request(const claude::ControlRequestEvent& request,
                                                            bool must_ask) {
  const std::string session_text = config_.session_id.to_string();
  // driver is null when there is no process or the process is codex; writer is also null when
  // claude's stdin writer is gone.
  auto* driver = process_ ? std::get_if<ClaudeDriver>(&*process_) : nullptr;
  claude::StdinWriter* writer = driver != nullptr && driver->stdin_writer ? &*driver->stdin_writer : nullptr;

  if (const auto* tool = std::get_if<claude::CanUseTool>(&request.request)) {
    const std::string agent_id = tool->agent_id.value_or("");
    // An approval that must be asked is only recorded as pending, and nothing is sent yet. It is
    // later answered through respond_approval or withdrawn.
    if (must_ask) {
      kLog.debug("approval requested",
                 {{"session_id", session_text},
                  {"request_id", request.request_id},
                  {"tool_name", tool->tool_name},
                  {"agent_id", agent_id},
                  {"pending", static_cast<std::uint64_t>(pending_approvals_.size() + 1)}});
      // The logged pending count adds one because the insert comes after it; a repeated request id
      // replaces its earlier entry.
      pending_approvals_.insert_or_assign(request.request_id,
                                          pending_approval_of(request.request_id, *tool));
      co_return;
    }
    kLog.debug("allowing a tool call without asking", {{"session_id", session_text},
                                                       {"request_id", request.request_id},
                                                       {"tool_name", tool->tool_name},
                                                       {"agent_id", agent_id}});
    // Auto-allowed codex requests still need an explicit accept sent back through codex's own
    // request.
    if (process_ && std::holds_alternative<CodexDriver>(*process_)) {
      // codex waits for its request's answer like for a person's decision.
      auto accepting = accept_codex_approval(request.request_id);
      co_await std::move(accepting);
      co_return;
    }
    // With no claude writer the auto-allow is dropped without logging.
    if (writer == nullptr) co_return;
    claude::OutgoingMessage answer =
        claude::OutgoingControlResponse{claude::ControlResponse::allow(request.request_id, tool->input)};
    auto sending = writer->send(std::move(answer));
    if (auto sent = co_await std::move(sending); !sent) {
      kLog.error("failed to auto-allow a tool call", {{"err", sent.error()}, {"session_id", session_text}});
    }
  } else if (const auto* unknown = std::get_if<claude::Unknown>(&request.request)) {
    // claude waits for an answer to every request; one it never gets would
    // hold up the turn for good.
    const std::string subtype = subtype_text(unknown->value);
    kLog.debug("refusing an unsupported control request",
               {{"session_id", session_text}, {"request_id", request.request_id}, {"subtype", subtype}});
    // Without a writer the refusal cannot be sent and is skipped.
    if (writer == nullptr) co_return;
    claude::OutgoingMessage answer = claude::OutgoingControlResponse{
        claude::ControlResponse::refusal(request.request_id, "unsupported control request: " + subtype)};
    auto sending = writer->send(std::move(answer));
    if (auto sent = co_await std::move(sending); !sent) {
      kLog.error("failed to refuse an unsupported control request",
                 {{"err", sent.error()}, {"session_id", session_text}});
    }
  }
}

awaitable<support::Result<void>> HarnessActor::answer_approval(ApprovalAnswer answer) {
  // Routes the answer by driver: codex gets the result of its server request, claude gets a
  // control response on stdin.
  if (!process_) co_return support::failure("session has no running process");
  auto* claude_driver = std::get_if<ClaudeDriver>(&*process_);
  if (claude_driver == nullptr) {
    // codex takes the decision as the result of its own server request.
    auto answering = answer_codex_approval(answer.request_id, answer.allow, std::move(answer.codex_result));
    co_return co_await std::move(answering);
  }
  auto& driver = *claude_driver;
  // A claude driver whose stdin writer is gone is treated the same as having no process.
  if (!driver.stdin_writer) co_return support::failure("session has no running process");
  claude::OutgoingMessage response = claude::OutgoingControlResponse{claude_approval_response(answer)};
  auto sending = driver.stdin_writer->send(std::move(response));
  co_return co_await std::move(sending);
}

// Delivers a decision within config_.delivery_bound, and on success persists an ApprovalDecided
// event and replies with the append's result. On failure it calls give_up_on_codex and replies
// with the error, leaving the pending entry in place.
awaitable<void> HarnessActor::respond_approval(RespondApproval message) {
  last_activity_ = std::chrono::steady_clock::now();
  std::optional<PendingApproval> pending;
  // The pending entry is copied, not moved, because it must stay in the map if delivery fails; an
  // unknown request id is still delivered, with no pending entry.
  if (auto found = pending_approvals_.find(message.request_id); found != pending_approvals_.end()) {
    pending = found->second;
  }
  const bool edited_input = message.updated_input.has_value();
  ApprovalAnswer answer{.request_id = message.request_id,
                        .allow = message.allow,
                        .pending = std::move(pending),
                        .updated_input = message.updated_input,
                        .updated_permissions = message.updated_permissions,
                        .message = message.message,
                        .codex_result = std::nullopt};
  // A codex question is answered with the answers themselves.
  if (codex_translator_) {
    // The codex result is built from the translator's answers for this request;
    // codex_approval_result falls back to a plain accept or cancel when none is prepared.
    answer.codex_result = transcode::user_input_answers(*codex_translator_, message.request_id,
                                                        message.allow, message.updated_input);
  }
  // An empty outer value means the delivery outlasted the bound; an inner failure means it ended
  // with an error.
  auto delivering = support::within(config_.delivery_bound, answer_approval(std::move(answer)));
  auto delivered = co_await std::move(delivering);
  if (!delivered) {
    co_await give_up_on_codex("approval response delivery timed out");
    message.reply.send(support::failure("approval response delivery timed out"));
    co_return;
  }
  if (!*delivered) {
    co_await give_up_on_codex("approval response delivery failed");
    message.reply.send(
        support::failure(std::move(*delivered).error().context("failed to deliver approval response")));
    co_return;
  }

  const std::string session_text = config_.session_id.to_string();
  kLog.debug("approval answered", {{"session_id", session_text},
                                   {"request_id", message.request_id},
                                   {"allow", message.allow},
                                   {"decider", message.decider.value_or("")},
                                   {"edited_input", edited_input}});
  // The request leaves the pending set only after its answer reached the process.
  pending_approvals_.erase(message.request_id);
  session_log::EventPayload payload = session_log::EventPayload::ApprovalDecided{
      message.request_id, message.allow ? "allow" : "deny", message.decider, message.message};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  // The append runs on a blocking thread; its result is the reply, so a failed write to the log
  // reaches the caller even though the decision was already delivered.
  message.reply.send(co_await support::blocking(std::move(append)));
}

awaitable<void> HarnessActor::persist_withdrawn_approval(const std::string& request_id,
                                                        const std::string& reason) {
  // Ids not pending, including ones already answered or withdrawn, are skipped, so each request is
  // withdrawn at most once.
  if (pending_approvals_.erase(request_id) == 0) co_return;
  session_log::EventPayload payload = session_log::EventPayload::ApprovalWithdrawn{request_id, reason};
  auto append = [log = config_.log, payload = std::move(payload)]() mutable {
    return log->append(std::nullopt, std::move(payload));
  };
  if (auto appended = co_await support::blocking(std::move(append)); !appended) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("failed to persist a withdrawn approval",
              {{"session_id", session_text}, {"err", appended.error()}, {"request_id", request_id}});
  }
}

awaitable<void> HarnessActor::withdraw_pending_approvals(const std::string& reason) {
  // The ids are copied first because persist_withdrawn_approval erases from pending_approvals_,
  // which would break iteration over the map itself.
  std::vector<std::string> ids;
  for (const auto& [id, approval] : pending_approvals_) ids.push_back(id);
  for (const auto& id : ids) co_await persist_withdrawn_approval(id, reason);
}

awaitable<void> HarnessActor::grant_upload_read(std::string path) {
  // path is captured by copy because it is still used for the warning after resolution.
  auto resolve = [path]() -> support::Result<std::filesystem::path> {
    std::error_code error;
    // Resolution touches the filesystem, so it runs on a blocking thread; a missing file fails
    // here and grants nothing.
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return support::failure("cannot resolve " + path + ": " + error.message());
    return canonical;
  };
  auto resolved = co_await support::blocking(std::move(resolve));
  if (!resolved) {
    kLog.warn("cannot grant a read of an upload", {{"err", resolved.error()}, {"path", path}});
    co_return;
  }
  // Grants are stored in canonical form, with symlinks and dot segments resolved.
  upload_read_grants_.insert(std::move(resolved).value());
}

awaitable<void> HarnessActor::list_upload_read_grants() {
  auto list = [catalog = config_.catalog, id = config_.session_id] {
    return session_log::catalog::session_uploads(*catalog, id);
  };
  auto uploads = co_await support::blocking(std::move(list));
  if (!uploads) {
    const std::string session_text = config_.session_id.to_string();
    kLog.warn("cannot load upload read grants", {{"err", uploads.error()}, {"session_id", session_text}});
    co_return;
  }
  // Uploads are granted one after another; one that cannot be resolved is logged and the rest are
  // still granted.
  for (const auto& upload : uploads.value()) co_await grant_upload_read(upload.path);
}

}  // namespace session_engine::harness
