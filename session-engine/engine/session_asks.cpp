/*
 * The harness's session requests are wrapped here, each in its own message type, and asked of the
 * session's actor through the handle's Impl. Most go through ask, so a test's set_ask_limit bounds
 * them. control_rpc fixes an absolute deadline before sending and asks with kNoLimit, and
 * claude_control builds on it with a fresh request id. list_models picks a codex listing message
 * or a claude control query depending on the driver. codex_rpc first asks the actor for the codex
 * client and thread id, then awaits the client's request here under its own 30-second limit.
 * restart and list_models reshape the actor's answer into simpler results.
 */
#include "session-engine/engine/session_asks.hpp"

#include "codex-agent-sdk/client.hpp"
#include "session-engine/engine/session_handle_impl.hpp"
#include "session-engine/harness/harness_error.hpp"
#include "support/deadline.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
template <class T>
using Reply = support::Reply<support::Result<T>>;

awaitable<support::Result<nlohmann::json>> control_rpc(SessionHandle& handle,
                                                       harness::ControlPurpose purpose,
                                                       std::string request_id,
                                                       claude::OutgoingMessage request) {
  // The deadline is an absolute time taken at the call, so time the message spends queued counts
  // against it. For example, if the message waits 5 s before the actor takes it, claude has 10 s
  // left.
  const auto deadline = std::chrono::steady_clock::now() + kControlDeadline;
  auto make = [purpose = std::move(purpose), request_id = std::move(request_id),
               request = std::move(request), deadline](Reply<nlohmann::json> reply) mutable {
    return harness::ControlRpc{std::move(purpose), std::move(request_id), std::move(request),
                               deadline, std::move(reply)};
  };
  // This ask stays unbounded even when a test has set ask_limit, because the actor enforces the
  // deadline itself.
  auto asking = handle.impl().ask_within<nlohmann::json>(std::move(make), kNoLimit);
  co_return co_await std::move(asking);
}

awaitable<support::Result<nlohmann::json>> claude_control(SessionHandle& handle,
                                                          harness::ControlPurpose purpose,
                                                          claude::ControlRequest body) {
  if (handle.driver() == Driver::codex) {
    co_return support::failure(harness::control_refused("codex cannot do this for a running session"));
  }
  // The same fresh UUIDv7 is put inside the outgoing message and also passed separately to
  // control_rpc as request_id.
  const std::string request_id = support::new_uuid_v7().to_string();
  claude::OutgoingMessage request(claude::OutgoingControlRequest{request_id, std::move(body)});
  auto asking = control_rpc(handle, std::move(purpose), request_id, std::move(request));
  co_return co_await std::move(asking);
}

awaitable<support::Result<std::vector<std::string>>> restart(SessionHandle& handle, bool force) {
  auto make = [force](Reply<harness::RestartOutcome> reply) {
    return harness::Restart{force, std::move(reply)};
  };
  auto asking = handle.impl().ask<harness::RestartOutcome>(make);
  auto outcome = co_await std::move(asking);
  if (!outcome) co_return support::failure(std::move(outcome).error());
  // RestartOutcome is a variant. The Busy alternative yields its reasons, and any other
  // alternative yields an empty list. So a refused restart is a success holding reasons, not a
  // failure.
  if (auto* busy = std::get_if<harness::Busy>(&outcome.value())) co_return std::move(busy->reasons);
  co_return std::vector<std::string>{};
}

awaitable<support::Result<harness::AttachSnapshot>> attach_state(SessionHandle& handle) {
  auto make = [](Reply<harness::AttachSnapshot> reply) {
    return harness::AttachState{std::move(reply)};
  };
  auto asking = handle.impl().ask<harness::AttachSnapshot>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> set_skip_permissions(SessionHandle& handle,
                                                      bool skip_permissions) {
  auto make = [skip_permissions](Reply<void> reply) {
    return harness::SetSkipPermissions{skip_permissions, std::move(reply)};
  };
  auto asking = handle.impl().ask<void>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> set_keep_alive(SessionHandle& handle, bool keep_alive) {
  auto make = [keep_alive](Reply<void> reply) {
    return harness::SetKeepAlive{keep_alive, std::move(reply)};
  };
  auto asking = handle.impl().ask<void>(make);
  co_return co_await std::move(asking);
}

awaitable<support::Result<std::optional<std::string>>> set_effort(
    SessionHandle& handle, std::optional<std::string> effort) {
  // The lambda is mutable so the captured optional can be moved, not copied, into SetEffort. make
  // itself is moved into ask.
  auto make = [effort = std::move(effort)](Reply<std::optional<std::string>> reply) mutable {
    return harness::SetEffort{std::move(effort), std::move(reply)};
  };
  auto asking = handle.impl().ask<std::optional<std::string>>(std::move(make));
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> set_provider(SessionHandle& handle,
                                              std::optional<harness::SessionProvider> provider,
                                              std::optional<std::string> model) {
  auto make = [provider = std::move(provider),
               model = std::move(model)](Reply<void> reply) mutable {
    return harness::SetProvider{std::move(provider), std::move(model), std::move(reply)};
  };
  auto asking = handle.impl().ask<void>(std::move(make));
  co_return co_await std::move(asking);
}

awaitable<support::Result<void>> set_codex_model(SessionHandle& handle, std::string model) {
  auto make = [model = std::move(model)](Reply<void> reply) mutable {
    return harness::SetCodexModel{std::move(model), std::move(reply)};
  };
  auto asking = handle.impl().ask<void>(std::move(make));
  co_return co_await std::move(asking);
}

awaitable<support::Result<session_log::LogEvent>> respond_approval(SessionHandle& handle,
                                                                  ApprovalDecision decision) {
  // Each field of the decision is moved into RespondApproval in the message's own order. allow is
  // a bool and is simply copied.
  auto make = [decision = std::move(decision)](Reply<session_log::LogEvent> reply) mutable {
    return harness::RespondApproval{std::move(decision.request_id),
                                    decision.allow,
                                    std::move(decision.updated_input),
                                    std::move(decision.updated_permissions),
                                    std::move(decision.message),
                                    std::move(decision.decider),
                                    std::move(reply)};
  };
  auto asking = handle.impl().ask<session_log::LogEvent>(std::move(make));
  co_return co_await std::move(asking);
}

awaitable<support::Result<harness::ReapOutcome>> reap_if_idle(SessionHandle& handle,
                                                             std::chrono::nanoseconds idle_after) {
  // The reply type is a plain Reply rather than a Reply of Result, because the handler answers a
  // ReapOutcome directly. A delivery failure still becomes an error through ask_plain_within.
  auto make = [idle_after](support::Reply<harness::ReapOutcome> reply) {
    return harness::ReapIfIdle{idle_after, std::move(reply)};
  };
  // No limit of its own: the actor answers between its other messages.
  auto asking = handle.impl().ask_plain_within<harness::ReapOutcome>(make, kNoLimit);
  co_return co_await std::move(asking);
}

awaitable<support::Result<nlohmann::json>> list_models(SessionHandle& handle) {
  if (handle.driver() == Driver::codex) {
    auto make = [](Reply<harness::CodexModels> reply) {
      return harness::ListCodexModels{std::move(reply)};
    };
    auto asking = handle.impl().ask<harness::CodexModels>(make);
    auto listed = co_await std::move(asking);
    if (!listed) co_return support::failure(std::move(listed).error());
    // Only the entries of the CodexModels answer are returned, with no further shaping.
    co_return std::move(listed.value().entries);
  }
  auto asking = claude_control(handle, harness::control_purpose::Query{}, claude::ListModelsRequest{});
  auto answer = co_await std::move(asking);
  if (!answer) co_return support::failure(std::move(answer).error());
  const nlohmann::json& body = answer.value();
  // An answer that is not an object is treated like one without "models": the result is a null
  // json as a success, not an error.
  if (!body.is_object() || !body.contains("models")) co_return nlohmann::json();
  // The check above guarantees the key exists, which nlohmann's const operator[] requires.
  co_return body["models"];
}

nlohmann::json with_thread_id(nlohmann::json params, const std::string& thread_id) {
  if (params.is_object()) {
    auto it = params.find("threadId");
    // A key is filled only when it is present and null. A missing threadId is not added, a
    // non-null one is kept, and non-object params pass through unchanged. For example,
    // {"threadId":null,"x":1} with thread id "t1" becomes {"threadId":"t1","x":1}, while {"x":1}
    // stays as it is.
    if (it != params.end() && it->is_null()) *it = thread_id;
  }
  return params;
}

awaitable<support::Result<nlohmann::json>> codex_rpc(SessionHandle& handle, std::string method,
                                                     nlohmann::json params) {
  // The actor is asked only for access to the client and the thread id. The RPC itself is awaited
  // in this coroutine, not in a message handler.
  auto make = [](Reply<harness::CodexAccess> reply) {
    return harness::CodexHandle{std::move(reply)};
  };
  auto asking = handle.impl().ask<harness::CodexAccess>(make);
  auto access = co_await std::move(asking);
  if (!access) co_return support::failure(std::move(access).error());
  nlohmann::json filled = with_thread_id(std::move(params), access.value().thread_id);
  auto request = access.value().client.request(method, std::move(filled));
  // within wraps the request in an outer result that is empty when the 30 s pass before codex
  // answers.
  auto bounded = support::within(std::chrono::seconds(30), std::move(request));
  auto answer = co_await std::move(bounded);
  // A timeout becomes a plain failure text naming the method, not a control_refused error.
  if (!answer) co_return support::failure("codex " + method + " timed out");
  // An inner error is codex's own refusal, wrapped as control_refused with the method name and the
  // error's full text.
  if (!*answer) {
    co_return support::failure(
        harness::control_refused("codex " + method + ": " + std::move(*answer).error().full()));
  }
  co_return std::move(*answer).value();
}

awaitable<support::Result<void>> compact(SessionHandle& handle) {
  // Compact carries nothing but its reply, so the lambda captures nothing.
  auto make = [](Reply<void> reply) { return harness::Compact{std::move(reply)}; };
  auto asking = handle.impl().ask<void>(make);
  co_return co_await std::move(asking);
}

}  // namespace session_engine::engine
