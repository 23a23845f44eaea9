// Compaction, interrupts, stopping a task, restarts and approvals.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds five turn-control operations into a new vector on each call, each addressed by the shared
// session id; only stop_task adds a second path parameter.
std::vector<Operation> turn_operations() {
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  // Compaction runs only on a codex session (400 otherwise) and only when no turn is active (409),
  // so a client offers it between codex turns.
  operations.push_back({.operation_id = "compact",
                        .parameters = {id},
                        .responses = {answer("204", "Manual context compaction started"),
                                      answer("400", "Session is not driven by Codex"),
                                      answer("409", "A turn is already active")}});

  operations.push_back({.operation_id = "interrupt",
                        .parameters = {id},
                        .responses = {answer("204", "Interrupt sent")}});

  // A 204 does not show the task existed, since an unknown id is acknowledged the same way; the
  // task_notification with status `stopped` is what confirms it.
  operations.push_back(
      {.operation_id = "stop_task",
       .parameters = {id, path_parameter("task_id", of_type("string"),
                                         "The task's id, as task_started names it")},
       .responses = {answer("204",
                            "Stop sent; the task's task_notification follows with status "
                            "`stopped`, after any tasks it started itself. The CLI acknowledges "
                            "an id it does not know the same way"),
                     answer("400", "A codex session, which has no tasks to stop")}});

  // When the agent is busy a restart takes two calls: the first, without `force`, gets a 409
  // naming what it would cut short, and resending with `force: true` in the `Restart` body
  // restarts anyway.
  operations.push_back(
      {.operation_id = "restart",
       .parameters = {id},
       .request_body = json_body("Restart"),
       .responses = {answer("204", "The agent CLI was restarted, resuming the same conversation"),
                     answer("409",
                            "Not restarted: `{\"busy\": [...]}` names what a restart would cut "
                            "short; send `force` to restart anyway",
                            "application/json", object())}});

  // The `Approval` body's `request_id` is taken from the `approval_requested` log event the stream
  // delivered.
  operations.push_back({.operation_id = "approve",
                        .parameters = {id},
                        .request_body = json_body("Approval"),
                        .responses = {answer("200", "Decision logged and delivered",
                                             "application/json", object())}});

  return operations;
}

}  // namespace darezazivuv::openapi
