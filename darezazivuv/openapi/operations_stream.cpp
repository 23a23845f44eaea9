// The live event stream, the history pages and the transcript pages.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

namespace {

// What a client attached to the stream receives, and in which order.
constexpr const char* kEventsText =
    "SSE stream, in this order on attach: `cursor` (window_start/head for this attach; with "
    "`window`, also `page_start` — the page's start, or head+1 when empty — and `has_more`), "
    "`refs` (`window` only: a JSON array of the log events below the page that it refers to, "
    "as `/transcript` `refs`), `approvals`, the backlog as `log` events, `snapshot` "
    "(in-progress streams + background-task roster + any unresolved retry/reconnect notice + "
    "`reimporting` + the running harness's own `harness_version`, whose changes arrive as "
    "`system`/`harness_version` deltas + the session's current `settings` (`{skip_permissions, "
    "effort, provider, keep_alive}`), whose changes arrive as `settings_changed` log events + "
    "`context_usage` (`{percentage, totalTokens, maxTokens}` as of the last turn's end), whose "
    "new measurements arrive as `system`/`context_usage` deltas — after the backlog, because "
    "it holds only what the log does not yet), `turn` (`{active, compacting, reimporting}`, "
    "sent again live whenever `reimporting` flips: while true a reimport holds the session, "
    "sends/rollbacks/setting changes answer 409, and its rebuilt log lands as a `rollback` to "
    "0 followed by the whole new generation — not streamed: attached clients get `reset` "
    "(`{generation_start}`) and the stream ends, so they attach afresh; a client ignoring "
    "`reset` reconnects with Last-Event-ID and reads both from the log); then live `log` and "
    "`delta` events in the order they were produced. `log` (id = seq; includes "
    "task_started/task_updated/task_notification, tool_result whose optional `result` is the "
    "tool's own structured output beside the text `output` — claude's tool_use_result "
    "(Edit/Write `structuredPatch` with real line numbers, Bash `stdout`/`stderr`) without the "
    "file contents it repeats (`originalFile`, Write's `content`, Read's "
    "`file.content`/`file.base64`), `{exitCode, durationMs, cwd}` for a codex command, absent "
    "on older events — agent_error when the agent itself failed, media for agent-presented "
    "images whose bytes are at GET /api/v1/blobs/{name} — content-addressed and immutable, "
    "settings_changed when a session setting moved mid-run, restarted when someone restarted "
    "the agent CLI (`cut` names what it cut short), model_fallback when safeguards flagged a "
    "request and another model answered it — drop the assistant messages named in its "
    "`retracted`, and message_failed/approval_requested/approval_decided/approval_withdrawn (a "
    "prompt nothing is waiting on any more — clear its card)/interrupted/rollback), `turn`, "
    "`delta`, and `title` (the session's title changed — catalog state, so it carries no seq) "
    "events. Without `from_seq` or `Last-Event-ID` the window opens on the last `tail` turns, "
    "not at seq 1 — or, with `window=items:<n>`, the backlog is the newest `/transcript` page "
    "of n rows: effective events only (no rollback events, nothing rolled back), oldest-first. "
    "Live events after it are unchanged, live rollbacks included";

// What a transcript page holds, and how it is cached.
constexpr const char* kTranscriptText =
    "One page of the effective transcript — rollbacks applied, rollback events left out — as "
    "`{events, refs, later, start, end, has_more, head}`. `events`: the effective events in "
    "`start..=end`, oldest-first, sidechain events included under their `stream`, same "
    "LogEvent JSON as `/history`. The page holds at least `items` rendered rows where the log "
    "has them (a user message, media, agent_error, compacted and model_fallback are a row "
    "each; an assistant message one for its prose, counted once per message_id, plus one per "
    "tool_use; everything else none) and opens on a safe cut: no tool_use below it whose "
    "tool_result is in the page, and no assistant message split across the cut — unless none "
    "lies within 4×items events further down, when it opens where it filled. `refs`: effective "
    "events below `start` that the page refers to, oldest-first — the assistant_message "
    "holding the tool_use of a tool_result or sidechain stream in the page, the task_started "
    "of a task_updated/task_notification, the approval_requested of an approval_decided or "
    "approval_withdrawn, the user_message of a message_failed; a reference whose target is not "
    "effective has no ref. `later`: effective events above `end`, through `head`, that act on "
    "the page's own events, oldest-first, always present — the tool_result of a tool_use in "
    "the page whose result is not in it (sidechain results included), every task_updated "
    "(patches are partial: apply in order) and task_notification of a task_started in it, the "
    "approval_decided or approval_withdrawn of an approval_requested in it, the message_failed "
    "of a user_message in it, any model_fallback whose `retracted` names an assistant "
    "message_id in it; rolled-back events never appear. `start`/`end` are null and `events` "
    "empty when nothing is below `before`. `has_more`: an effective event lies below `start` — "
    "ask again with `before=start`. `head`: the log's head as the page was read. The newest "
    "page (no `before`) is `no-store`. A page below a seq only changes when a rollback lands "
    "or an event of a type `later` carries appends, so it carries a weak ETag naming both and "
    "`no-cache` and is revalidated; `head` in a revalidated copy may be stale";

// Every numeric query parameter in this file uses this nullable int64, except transcript's
// `items`, which is a nullable integer with a minimum of 0 and no format.
Schema nullable_int64() { return nullable("integer").with_format("int64"); }

}  // namespace

// Builds three read operations over one session's log into a new vector on each call: the live SSE
// stream, raw history pages and rollback-applied transcript pages, all keyed by the same log seqs,
// so a client can open the stream with `window` and then page further back through transcript's
// `before`.
std::vector<Operation> stream_operations() {
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  // Cursor precedence: `Last-Event-ID` beats `from_seq`, either one makes `window` ignored, and
  // with neither the stream opens on the last `tail` turns, or on the newest transcript page when
  // `window=items:<n>` is given; for example, a reconnect sending Last-Event-ID together with
  // from_seq=50 and window=items:40 is placed by the header alone. The 200 is written as a braced
  // response rather than through answer(), with a text/event-stream media type and std::nullopt
  // for the schema, since the body is an event stream rather than one JSON value.
  operations.push_back(
      {.operation_id = "events",
       .parameters = {id,
                      query_parameter("from_seq", nullable_int64(),
                                      "First log seq to deliver (inclusive). Omitted = the tail "
                                      "window.\n`Last-Event-ID` wins over this."),
                      query_parameter("tail", nullable_int64(),
                                      "Turns of tail to open the window on when `from_seq` is "
                                      "omitted.\n`0` means the whole log (the old "
                                      "replay-everything behaviour)."),
                      query_parameter(
                          "window", nullable("string"),
                          "`items:<n>`: open on the newest transcript page of `n` rendered rows\n"
                          "(as `/transcript`, clamped to 1..=500) instead of the tail. Ignored\n"
                          "when `from_seq` or `Last-Event-ID` names a cursor.")},
       .responses = {{"200", kEventsText, {MediaType{"text/event-stream", std::nullopt}}}}});

  // Pages the raw log in either direction, `before_seq` for scrollback and `after_seq` for
  // catch-up, both exclusive, with `limit` capped at 1000; rollback events and rolled-back events
  // stay in these pages, unlike transcript's, and because the log is append-only a served page
  // never changes.
  operations.push_back(
      {.operation_id = "history",
       .parameters = {id,
                      query_parameter("before_seq", nullable_int64(),
                                      "Exclusive upper bound — page the events immediately "
                                      "below this seq.\nScrollback: what a client walking up a "
                                      "transcript asks for."),
                      query_parameter("after_seq", nullable_int64(),
                                      "Exclusive lower bound — page the events immediately "
                                      "above this seq.\nCatch-up: what something mirroring a "
                                      "log it has partly seen asks for."),
                      query_parameter("limit", nullable_int64(), "Page size (capped at 1000).")},
       .responses = {answer("200",
                            "One page of log events below `before_seq`, oldest-first. "
                            "Immutable: the log is append-only, so a page never changes once "
                            "served",
                            "application/json", array_of(object()))}});

  // Walks backward only: omit `before` for the newest page, then pass each page's `start` as the
  // next `before` until `has_more` is false. For example, a page returned with start=900 and
  // end=1010 is followed by before=900, which covers effective events below 900. The newest page
  // is no-store, while older pages carry a weak ETag and may come back as the 304.
  operations.push_back(
      {.operation_id = "transcript",
       .parameters = {id,
                      query_parameter("before", nullable_int64(),
                                      "Exclusive upper bound — the page just below this seq; "
                                      "walk down with\nthe previous page's `start`. Omitted = "
                                      "the newest page."),
                      query_parameter("items", nullable("integer").with_minimum(0),
                                      "Rendered rows to fill the page with (default 40, clamped "
                                      "to 1..=500).")},
       .responses = {answer("200", kTranscriptText, "application/json", object()),
                     answer("304",
                            "Matches `If-None-Match`: no rollback, and nothing that could ride "
                            "in `later`, since that page was served")}});

  return operations;
}

}  // namespace darezazivuv::openapi
