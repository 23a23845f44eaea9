/*
 * Prepares what the codex app server is given at start and reads back a thread's turns. The
 * initialize parameters and the thread parameters come from pure builders. codex_user_agent pulls
 * the token after the first slash. fetch_codex_turn_history requests thread/turns/list page by
 * page, following nextCursor until it runs out, and fails past a page limit.
 */
#include "session-engine/harness/codex_bootstrap.hpp"

#include <cctype>

#include "support/version.hpp"

namespace session_engine::harness {

using nlohmann::json;

// This text becomes developerInstructions in every thread's parameters, through
// codex_thread_params.
const std::string_view kApplyPatchInstructions =
    "## Editing files with apply_patch\n"
    "\n"
    "If `apply_patch` is in your tool list, call it as a tool and ignore the rest of\n"
    "this section.\n"
    "\n"
    "Otherwise invoke it through the shell, where the `apply_patch` call must be the\n"
    "entire command \u2014 exactly one of these two forms:\n"
    "\n"
    "apply_patch <<'EOF'\n"
    "*** Begin Patch\n"
    "*** Update File: path/to/file.rs\n"
    "@@\n"
    "-old line\n"
    "+new line\n"
    "*** End Patch\n"
    "EOF\n"
    "\n"
    "cd /path/to/dir && apply_patch <<'EOF'\n"
    "*** Begin Patch\n"
    "*** Add File: path/to/new.txt\n"
    "+first line\n"
    "*** End Patch\n"
    "EOF\n"
    "\n"
    "Nothing may come before or after it: no `&& echo rc=$?`, no trailing status\n"
    "check, no second statement, no pipe, no redirect. Any extra statement makes the\n"
    "shell run `apply_patch` as a real program \u2014 no such program exists, so the\n"
    "command fails with exit 127 and the file is never written.\n"
    "\n"
    "The body is not a unified diff. It is `*** Begin Patch` \u2026 `*** End Patch`\n"
    "wrapping `*** Add File:`, `*** Update File:` or `*** Delete File:` sections.\n"
    "Every `*** Add File:` needs `+` lines under it; a hunk with no content lines is\n"
    "rejected.";

json codex_initialize_params() {
  // The reported version is the daemon's own.
  return {{"clientInfo", {{"name", "fernhollow"}, {"title", "fernhollow"}, {"version", support::kDaemonVersion}}},
          {"capabilities", {{"experimentalApi", true}}}};
}

// Takes the first run of non-space characters after the first slash, skipping spaces after it. For
// example, "tool/ 4.5 (x)" gives "4.5".
std::optional<std::string> codex_user_agent(const json& user_agent) {
  if (!user_agent.is_string()) return std::nullopt;
  const auto& text = user_agent.get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = slash + 1;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !is_space(text[end])) ++end;
  // A slash at the end, or one followed only by spaces, gives none.
  if (begin == end) return std::nullopt;
  return text.substr(begin, end - begin);
}

bool is_missing_rollout(std::string_view text) {
  // This is a plain substring test on the error text, so the phrase may appear anywhere in it.
  return text.find("no rollout found") != std::string_view::npos;
}

json codex_thread_params(json base, const std::optional<std::string>& model,
                         const std::optional<std::string>& provider_id, const json& overrides) {
  // Any developerInstructions already in base are replaced.
  base["developerInstructions"] = kApplyPatchInstructions;
  if (model) base["model"] = *model;
  if (provider_id) base["modelProvider"] = *provider_id;
  // Overrides that are not an object are dropped entirely. The two keys set below replace
  // same-named keys that came from the overrides.
  json config = overrides.is_object() ? overrides : json::object();
  config["features.default_mode_request_user_input"] = true;
  config["tools.experimental_request_user_input"] = json::object();
  base["config"] = std::move(config);
  return base;
}

namespace {

// The client id of the first user message among `items`.
std::optional<std::string> first_user_client_id(const json& turn) {
  // Only the first userMessage item counts. If that item has no string clientId, the result is
  // none, and later user messages are not examined.
  auto items = turn.find("items");
  if (items == turn.end() || !items->is_array()) return std::nullopt;
  for (const auto& item : *items) {
    auto type = item.is_object() ? item.find("type") : item.end();
    if (!item.is_object() || type == item.end() || *type != "userMessage") continue;
    auto client_id = item.find("clientId");
    if (client_id != item.end() && client_id->is_string()) return client_id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<support::Result<std::vector<CodexTurn>>> fetch_codex_turn_history(
    codex::AppServerClient client, std::string thread_id) {
  std::vector<CodexTurn> turns;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // The check runs before each request, so at most kMaxTurnPages requests are made. A longer
    // history fails instead of being cut short.
    if (page == kMaxTurnPages) {
      co_return support::failure("codex thread history is longer than " +
                                 std::to_string(kMaxTurnPages) + " pages");
    }
    // Turns come oldest first, as summaries, up to 200 per page.
    json params = {{"threadId", thread_id}, {"sortDirection", "asc"}, {"itemsView", "summary"},
                   {"limit", 200}};
    if (cursor) params["cursor"] = *cursor;
    auto asked = client.request("thread/turns/list", std::move(params));
    auto answer = co_await std::move(asked);
    if (!answer) {
      // A thread codex has not yet written out has no further pages.
      if (answer.error().message().find("not materialized") != std::string::npos) co_return turns;
      co_return support::failure(
          std::move(answer).error().context("codex thread/turns/list failed"));
    }
    const json& page_value = answer.value();
    auto data = page_value.is_object() ? page_value.find("data") : page_value.end();
    // One malformed page fails the whole fetch, and the turns gathered from earlier pages are
    // dropped.
    if (!page_value.is_object() || data == page_value.end() || !data->is_array()) {
      co_return support::failure("codex thread/turns/list returned no turn page");
    }
    for (const auto& turn : *data) {
      auto id = turn.is_object() ? turn.find("id") : turn.end();
      // A turn whose id is missing, not a string, or empty fails the fetch in the same way.
      if (!turn.is_object() || id == turn.end() || !id->is_string() ||
          id->get_ref<const std::string&>().empty()) {
        co_return support::failure("codex thread/turns/list returned a turn without an id");
      }
      turns.push_back(CodexTurn{id->get<std::string>(), first_user_client_id(turn)});
    }
    auto next = page_value.find("nextCursor");
    // A nextCursor that is missing, not a string, or empty ends the paging.
    if (next == page_value.end() || !next->is_string() ||
        next->get_ref<const std::string&>().empty()) {
      co_return turns;
    }
    cursor = next->get<std::string>();
  }
}

}  // namespace session_engine::harness
