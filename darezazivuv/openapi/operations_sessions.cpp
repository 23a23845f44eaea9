// Listing, opening, updating and deleting sessions, a session's context
// usage and models, the model switch, and the user's defaults.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds nine session and defaults operations in a fixed order into a new vector on each call;
// list_sessions, create_session and both defaults operations take no path parameter, and the other
// five take the shared session id.
std::vector<Operation> session_operations() {
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  operations.push_back({.operation_id = "list_sessions",
                        .responses = {answer("200", "All known sessions, most recent first",
                                             "application/json", object())}});

  // Whether this opens a new session or reopens a known one is decided by the optional
  // `session_id` in the `CreateSession` body, not by a path parameter.
  operations.push_back({.operation_id = "create_session",
                        .request_body = json_body("CreateSession"),
                        .responses = {answer("200", "Session opened", "application/json",
                                             object())}});

  // The body is `UpdateSession`, which besides `title` also carries skip_permissions, effort,
  // provider and keep_alive; a 404 means the id names no known session.
  operations.push_back({.operation_id = "rename_session",
                        .parameters = {id},
                        .request_body = json_body("UpdateSession"),
                        .responses = {answer("204", "Session updated"),
                                      answer("404", "Unknown session")}});

  operations.push_back(
      {.operation_id = "delete_session",
       .parameters = {id},
       .responses = {answer("204", "Session deleted (db removed; the claude jsonl is kept)"),
                     answer("404", "Unknown session")}});

  // The schema is a bare object() because, as the text says, the worker's control response is
  // passed through raw.
  operations.push_back(
      {.operation_id = "context_usage",
       .parameters = {id},
       .responses = {answer(
           "200",
           "Context-window usage from the worker (raw control response; free, no model turn)",
           "application/json", object())}});

  operations.push_back({.operation_id = "list_models",
                        .parameters = {id},
                        .responses = {answer("200", "Selectable model catalog (ModelInfo[])",
                                             "application/json", object())}});

  operations.push_back({.operation_id = "set_model",
                        .parameters = {id},
                        .request_body = json_body("SetModel"),
                        .responses = {answer("204", "Model switched")}});

  // Both defaults operations use `UserDefaultsBody` as their schema, so a GET result can be edited
  // and sent back as set_user_defaults's body.
  operations.push_back({.operation_id = "get_user_defaults",
                        .responses = {answer("200", "Defaults applied to new sessions",
                                             "application/json",
                                             reference("UserDefaultsBody"))}});

  // Because the body replaces the stored defaults whole, a client changing one field must send the
  // other four it wants kept; an omitted or null field falls through to the provider config, and
  // the 400 covers a value that config cannot honour.
  operations.push_back(
      {.operation_id = "set_user_defaults",
       .summary = "A whole-object replace rather than a merge: the body is the new set of\n"
                  "defaults, so a field left out is a field cleared. There is no other way\n"
                  "to spell \"stop defaulting my model\" that does not turn every field into\n"
                  "a three-state — set, cleared, untouched — and this is a settings form,\n"
                  "which already holds all five values when it saves.",
       .request_body = json_body("UserDefaultsBody"),
       .responses = {answer("200", "Defaults stored", "application/json",
                            reference("UserDefaultsBody")),
                     answer("400", "A default the provider config cannot honour")}});

  return operations;
}

}  // namespace darezazivuv::openapi
