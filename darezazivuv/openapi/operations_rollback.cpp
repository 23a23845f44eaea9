// Rollback points, rollbacks, re-imports and adoption.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds the rollback, reimport and adopt operations, each keyed by the shared session id path
// parameter. The order of the vector does not affect the document.
std::vector<Operation> rollback_operations() {
  // One copy of the session id parameter is reused by every operation below.
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  // Takes only the id. The points come back as a generic object schema, with their shape given
  // only in the description.
  operations.push_back(
      {.operation_id = "rollback_points",
       .parameters = {id},
       .responses = {answer(
           "200",
           "`{points: [seq, …]}` — the user messages the session can be rolled back to, oldest "
           "first: ones still in the effective conversation that opened a turn of their own. "
           "Messages sent while a turn ran, failed messages and (claude) messages the transcript "
           "has not caught up with yet are not points. Changes as turns end and rollbacks land",
           "application/json", object())}});

  // Takes a body referencing the Rollback component; its three answers are written in ascending
  // status order.
  operations.push_back(
      {.operation_id = "rollback",
       .parameters = {id},
       .request_body = json_body("Rollback"),
       .responses = {answer("200", "Rollback event appended; the agent keeps running",
                            "application/json", object()),
                     answer("400", "`message_seq` is not a rollback point"),
                     answer("409",
                            "Not now: a turn is running, or a message was sent after "
                            "`last_seen_seq`")}});

  // as_of is nullable, so query_parameter makes it optional; per its text, leaving it out carries
  // events over from the whole log. Of its four answers, from 200 to 500, only the 200 has a body.
  operations.push_back(
      {.operation_id = "reimport",
       .parameters = {id,
                      query_parameter(
                          "as_of", nullable("integer").with_format("int64"),
                          "Carry fernhollow's own events over from the log as it was at this\n"
                          "seq, not from all of it — how a reimport that went wrong is undone:\n"
                          "name the seq before its `rollback` to 0.")},
       .responses = {
           answer("200",
                  "The log was rebuilt in place from the agent's own transcripts — the main one "
                  "and every subagent's — with fernhollow's own events (session init, turn "
                  "completions, task lifecycle, approvals, settings changes, upload metadata, "
                  "failed messages) carried over: `{generation_start, events, carried, "
                  "dropped}`. `generation_start` is the seq of an appended `rollback` to 0, and "
                  "the `events` new events after it are the whole effective log; nothing before "
                  "it is rewritten. `carried` of those came from the old log; `dropped` counts "
                  "old events the transcript is the source of truth for and has no counterpart "
                  "of. While it runs the session is held: `turn` and `snapshot` carry "
                  "`reimporting: true`, the agent process is parked, and sends, rollbacks, "
                  "setting changes and another reimport answer 409",
                  "application/json", object()),
           answer("400", "A codex session, which cannot be reimported yet"),
           answer("409",
                  "The session is held by a reimport already, or a turn, approval, control "
                  "request, compaction or background task is in flight"),
           answer("500",
                  "The rebuild failed and nothing was written but an `agent_error` of kind "
                  "`reimport_failed` saying why; the session is usable as it was")}});

  // The only operation here with a single answer. Its body references the Adopt component, which
  // is registered at build time like the others.
  operations.push_back({.operation_id = "adopt",
                        .parameters = {id},
                        .request_body = json_body("Adopt"),
                        .responses = {answer("204", "Watcher attached")}});

  // every_group moves these into the static list that find_operation scans.
  return operations;
}

}  // namespace darezazivuv::openapi
