#pragma once
// The pieces of opening a codex thread that need no actor: the fixed
// instructions every thread gets, the parameters of thread/start and
// thread/resume, the agent version inside `initialize`'s answer, and the
// paged listing of a thread's turns.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex-agent-sdk/client.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// How codex should edit files, sent with every thread as its developer
// instructions (the models otherwise try a unified diff or chain the patch
// with other shell statements, both of which fail).
extern const std::string_view kApplyPatchInstructions;

// The parameters of `initialize`.
nlohmann::json codex_initialize_params();

// The version inside `initialize`'s `userAgent` ("name/version details"):
// the first word after the first "/". Absent when `user_agent` is not text,
// has no "/", or nothing but white space follows it.
std::optional<std::string> codex_user_agent(const nlohmann::json& user_agent);

// Whether a request failure says that the thread has no stored history.
bool is_missing_rollout(std::string_view text);

// `base` with the members every thread request carries: the instructions,
// the model and provider when given, and `config` (the provider's overrides
// plus the two keys that turn on the user-input tool; each key one dotted
// member name).
nlohmann::json codex_thread_params(nlohmann::json base, const std::optional<std::string>& model,
                                   const std::optional<std::string>& provider_id,
                                   const nlohmann::json& overrides);

// A codex thread opened for the session: the answer of the thread/start or
// thread/resume that opened it, its id, and the model it runs with.
struct CodexBootstrap {
  nlohmann::json answer;
  std::string thread_id;
  std::string model;
};

// One turn of a thread as thread/turns/list gives it.
struct CodexTurn {
  std::string id;
  // The client id of the turn's first user message, when it has one.
  std::optional<std::string> client_id;
  friend bool operator==(const CodexTurn&, const CodexTurn&) = default;
};

// The most pages one listing asks for.
inline constexpr std::size_t kMaxTurnPages = 50;

// Every turn of `thread_id`, oldest first, page by page (200 a page). A
// thread codex has not yet written out ("not materialized") ends the
// listing with what was gathered. No deadline of its own.
boost::asio::awaitable<support::Result<std::vector<CodexTurn>>> fetch_codex_turn_history(
    codex::AppServerClient client, std::string thread_id);

}  // namespace session_engine::harness
