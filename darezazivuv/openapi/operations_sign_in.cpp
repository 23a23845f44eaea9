// Signing a session's claude or codex in with the agent's own account.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

namespace {

// The 204 text both cancels share.
constexpr const char* kAbandonedText = "Any waiting sign-in abandoned";

}  // namespace

// Builds seven sign-in operations into a new vector on each call: status, start and cancel for
// claude and for codex, plus claude's finish step, which codex has none of because it completes on
// its own.
std::vector<Operation> sign_in_operations() {
  // Every operation here takes only the session id; none names a server or account in its path.
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  // A client can read `can_sign_in` before offering start_claude_login, whose 409 covers a session
  // not running on claude's own login.
  operations.push_back(
      {.operation_id = "claude_login_status",
       .parameters = {id},
       .responses = {answer(
           "200",
           "`{logged_in, auth_method, can_sign_in}` from `claude auth status` under this "
           "session's env. `can_sign_in` is whether signing in to Claude is what would fix a "
           "failed turn: false for a session whose provider or env brings its own credentials, "
           "and on a daemon that requires a provider",
           "application/json", object())}});

  // Claude's sign-in takes two calls: this returns the page URL, and finish_claude_login then
  // takes the `code#state` string the page shows.
  operations.push_back(
      {.operation_id = "start_claude_login",
       .parameters = {id},
       .responses = {answer("200",
                            "`{auth_url}` — open it, sign in, and paste the code the page then "
                            "shows into `POST .../claude-login/code`",
                            "application/json", object()),
                     answer("409", "This session does not run on claude's own login")}});

  // The two errors differ in what survives: after a 400 the same sign-in is still waiting and
  // accepts another paste, while a 409 means none is waiting and the client must call
  // start_claude_login again.
  operations.push_back(
      {.operation_id = "finish_claude_login",
       .parameters = {id},
       .request_body = json_body("FinishClaudeLogin"),
       .responses = {answer("204",
                            "Signed in. The session's claude is restarted, unless busy, so its "
                            "next turn reads the login"),
                     answer("400", "Not this sign-in's code; it is still waiting, so paste again"),
                     answer("409",
                            "Start again: claude refused the code, which ends the sign-in, or "
                            "none is waiting")}});

  // Both cancels share kAbandonedText and list only a 204, so cancelling with no sign-in waiting
  // is described the same way as cancelling one.
  operations.push_back({.operation_id = "cancel_claude_login",
                        .parameters = {id},
                        .responses = {answer("204", kAbandonedText)}});

  // While `sign_in` is set the other fields stay as they were when the attempt began, so a client
  // polling for completion watches for `sign_in` to become null rather than for `logged_in` to
  // change.
  operations.push_back(
      {.operation_id = "codex_login_status",
       .parameters = {id},
       .responses = {answer(
           "200",
           "`{logged_in, account, can_sign_in, sign_in, error}`. `account` is codex's "
           "`chatgpt`, `apiKey` or `amazonBedrock`, from `account/read`; `can_sign_in` is "
           "whether a ChatGPT sign-in is what would fix a failed turn: false for a session on a "
           "provider, for a codex configured onto one that wants no OpenAI login, and on a "
           "daemon that requires a provider. `sign_in` is the waiting `{verification_url, "
           "user_code}`, and while there is one the rest is as it stood when it began. `error` "
           "is why the last sign-in ended without one",
           "application/json", object())}});

  // There is no codex finish call: the client shows `verification_url` and `user_code`, then polls
  // codex_login_status; the restart after success is skipped while the session is busy.
  operations.push_back(
      {.operation_id = "start_codex_login",
       .parameters = {id},
       .responses = {answer("200",
                            "`{verification_url, user_code}` — open the page, sign in to "
                            "ChatGPT and enter the code. Codex finishes on its own; poll `GET "
                            ".../codex-login` until `sign_in` is null. Signed in, the session's "
                            "codex is restarted, unless busy, so its next turn reads the login",
                            "application/json", object()),
                     answer("409", "This session does not run on codex's own ChatGPT login")}});

  operations.push_back({.operation_id = "cancel_codex_login",
                        .parameters = {id},
                        .responses = {answer("204", kAbandonedText)}});

  return operations;
}

}  // namespace darezazivuv::openapi
