/*
 * Builds the params of codex's turn requests, classifies what comes back, and runs each request as
 * a coroutine that reports to the actor. A task bounds its request with support::within, whose
 * empty result means the bound passed. classify_request or classify_turn_start turns that result
 * into an outcome, which is then told to the actor through a weak reference. reported_turn_id and
 * codex_steer_check read the error texts of refused steers, and codex_model_entries reshapes
 * model/list data.
 */
#include "session-engine/harness/codex_turns.hpp"

#include <utility>

#include "session-engine/transcode/turn_input.hpp"
#include "support/deadline.hpp"
#include "support/unicode.hpp"

namespace session_engine::harness {

namespace {

nlohmann::json input_of(const QueuedCodexMessage& message) {
  return transcode::input_items(message.content, message.uploads);
}

// Tells `actor` `message`, unless the actor is gone.
boost::asio::awaitable<void> report(support::WeakActorRef<HarnessMessage> actor,
                                    HarnessMessage message) {
  // Whether the tell reached anyone is ignored, so the task ends the same way whether or not the
  // actor is gone.
  auto told = actor.tell(std::move(message));
  (void)co_await std::move(told);
}

}  // namespace

// The same seq always gives the same id (seq 42 gives "42"), so a start and a steer of one message
// carry the same clientUserMessageId.
std::string client_message_id(std::int64_t message_seq) { return std::to_string(message_seq); }

nlohmann::json turn_start_params(const std::string& thread_id, const QueuedCodexMessage& message) {
  // skip_permissions sets both policies together: true gives approval "never" with sandbox
  // "dangerFullAccess", and false gives "on-request" with "workspaceWrite".
  nlohmann::json params = {
      {"threadId", thread_id},
      {"clientUserMessageId", client_message_id(message.message_seq)},
      {"input", input_of(message)},
      {"approvalPolicy", message.skip_permissions ? "never" : "on-request"},
      {"sandboxPolicy",
       {{"type", message.skip_permissions ? "dangerFullAccess" : "workspaceWrite"}}},
  };
  // Model and effort are left out when unset, rather than being sent as null.
  if (message.model) params["model"] = *message.model;
  if (message.effort) params["effort"] = *message.effort;
  return params;
}

nlohmann::json turn_steer_params(const std::string& thread_id, const std::string& expected_turn_id,
                                 const QueuedCodexMessage& message) {
  // Unlike a start, a steer sends no model, effort or policies.
  return {
      {"threadId", thread_id},
      {"expectedTurnId", expected_turn_id},
      {"clientUserMessageId", client_message_id(message.message_seq)},
      {"input", input_of(message)},
  };
}

std::optional<std::string> codex_turn_id(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto turn = payload.find("turn");
  if (turn == payload.end() || !turn->is_object()) return std::nullopt;
  auto id = turn->find("id");
  if (id == turn->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> reported_turn_id(std::string_view text) {
  // Example: in "… but found `t-7` instead", the rest after the marker is "`t-7` instead". White
  // space is found at index 5, the word is "`t-7`", and "t-7" is returned.
  static constexpr std::string_view kMarker = "but found ";
  const auto at = text.find(kMarker);
  // Only the first occurrence of the marker counts.
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = support::trim_start(text.substr(at + kMarker.size()));
  // The word ends where white space begins again (checked at character
  // starts only, so a multi-byte character is never split).
  std::size_t end = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto byte = static_cast<unsigned char>(rest[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so no character starts at them.
    if ((byte & 0xC0) == 0x80) continue;
    const std::string_view tail = rest.substr(i);
    // A character is white space when trim_start would remove it, so the end of the word follows
    // that function's notion of white space.
    if (support::trim_start(tail).size() != tail.size()) {
      end = i;
      break;
    }
  }
  std::string_view word = rest.substr(0, end);
  while (!word.empty() && word.front() == '`') word.remove_prefix(1);
  while (!word.empty() && word.back() == '`') word.remove_suffix(1);
  // None when the marker ends the text, or when it is followed only by white space or backticks.
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

bool codex_steer_check(std::string_view text) {
  // These are plain case-sensitive substring matches anywhere in the text, so any one phrase is
  // enough.
  return text.find("no active turn") != std::string_view::npos ||
         text.find("cannot steer") != std::string_view::npos ||
         text.find("expected active turn id") != std::string_view::npos;
}

CodexRequestOutcome classify_request(std::optional<support::Result<nlohmann::json>> answered) {
  if (!answered) return CodexTimedOut{};
  // A failed request keeps only its error's message text.
  if (!*answered) return CodexFailed{answered->error().message()};
  return CodexAnswered{std::move(*answered).value()};
}

TurnStartOutcome classify_turn_start(std::optional<support::Result<nlohmann::json>> answered) {
  static constexpr std::string_view kCodexError = "codex error:";
  if (!answered) return TurnTimedOut{};
  if (!*answered) {
    std::string text = answered->error().message();
    // rfind at position 0 is a prefix test: only a text that begins with "codex error:" is a
    // rejection, and the same words later in the text make a failure.
    if (text.rfind(kCodexError, 0) == 0) return TurnRejected{std::move(text)};
    return TurnFailed{std::move(text)};
  }
  auto id = codex_turn_id(answered->value());
  // An empty string id is treated like a missing one.
  if (!id || id->empty())
    return TurnFailed{"Codex returned a turn/start response without a turn id"};
  return TurnStarted{std::move(*id)};
}

boost::asio::awaitable<CodexRequestOutcome> codex_rpc_with_timeout(
    codex::AppServerClient client, std::string method, nlohmann::json params,
    std::chrono::steady_clock::duration bound) {
  // The outcome is empty when `bound` passes before the answer does; classify_request maps that
  // case to CodexTimedOut.
  auto requesting = support::within(bound, client.request(std::move(method), std::move(params)));
  co_return classify_request(co_await std::move(requesting));
}

nlohmann::json codex_model_entry(const nlohmann::json& element) {
  auto member = [&](const char* key) -> nlohmann::json {
    // For a non-object element every member reads as null, so the entry is all nulls apart from an
    // empty efforts array.
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it == element.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json display = member("displayName");
  // The model name stands in only when displayName is not a string, and display is null when
  // neither is a string.
  if (!display.is_string()) {
    nlohmann::json model = member("model");
    display = model.is_string() ? model : nlohmann::json(nullptr);
  }
  nlohmann::json efforts = nlohmann::json::array();
  if (const nlohmann::json supported = member("supportedReasoningEfforts"); supported.is_array()) {
    for (const auto& option : supported) {
      // Efforts keep codex's order, and options that are not objects or lack a string
      // reasoningEffort are skipped.
      if (!option.is_object()) continue;
      auto effort = option.find("reasoningEffort");
      if (effort != option.end() && effort->is_string()) efforts.push_back(*effort);
    }
  }
  return {
      {"value", member("model")},
      {"displayName", std::move(display)},
      {"description", member("description")},
      {"inputModalities", member("inputModalities")},
      {"reasoningEfforts", std::move(efforts)},
      {"defaultReasoningEffort", member("defaultReasoningEffort")},
  };
}

nlohmann::json codex_model_entries(const nlohmann::json& data) {
  nlohmann::json entries = nlohmann::json::array();
  if (!data.is_array()) return entries;
  for (const auto& element : data) {
    // Non-object elements are not skipped here; codex_model_entry turns each of them into an entry
    // of nulls.
    if (element.is_object()) {
      auto hidden = element.find("hidden");
      // Only a boolean true hides an entry: a string "true" or the number 1 keeps it.
      if (hidden != element.end() && *hidden == true) continue;
    }
    entries.push_back(codex_model_entry(element));
  }
  return entries;
}

boost::asio::awaitable<void> codex_turn_start_task(support::WeakActorRef<HarnessMessage> actor,
                                                   codex::AppServerClient client,
                                                   nlohmann::json params,
                                                   std::uint64_t process_generation,
                                                   std::uint64_t request_generation,
                                                   std::chrono::steady_clock::duration bound) {
  auto requesting = support::within(bound, client.request("turn/start", std::move(params)));
  TurnStartOutcome outcome = classify_turn_start(co_await std::move(requesting));
  auto reporting =
      report(std::move(actor),
             CodexTurnStartFinished{std::move(outcome), process_generation, request_generation});
  co_await std::move(reporting);
}

template <class Report>
boost::asio::awaitable<void> codex_request_task(support::WeakActorRef<HarnessMessage> actor,
                                                codex::AppServerClient client, std::string method,
                                                nlohmann::json params, Report context,
                                                std::chrono::steady_clock::duration bound) {
  auto requesting =
      codex_rpc_with_timeout(std::move(client), std::move(method), std::move(params), bound);
  // Only `outcome` is set here; every other field of `context` reaches the actor exactly as the
  // caller built it.
  context.outcome = co_await std::move(requesting);
  auto reporting = report(std::move(actor), std::move(context));
  co_await std::move(reporting);
}

// These explicit instantiations match the header's extern declarations, and they are the only
// Report types compiled here; any other Report needs a line of its own in both places.
template boost::asio::awaitable<void> codex_request_task<CodexSteerFinished>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexSteerFinished, std::chrono::steady_clock::duration);
template boost::asio::awaitable<void> codex_request_task<CodexInterrupted>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexInterrupted, std::chrono::steady_clock::duration);
template boost::asio::awaitable<void> codex_request_task<CodexModelsListed>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexModelsListed, std::chrono::steady_clock::duration);
template boost::asio::awaitable<void> codex_request_task<CodexCompactionStarted>(
    support::WeakActorRef<HarnessMessage>, codex::AppServerClient, std::string, nlohmann::json,
    CodexCompactionStarted, std::chrono::steady_clock::duration);

}  // namespace session_engine::harness
