#pragma once
// The records the actor keeps for a codex session: the running app-server,
// accepted messages waiting for or running a turn, messages steered into a
// running turn, and a send answer held until its turn is known to run.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "codex-agent-sdk/client.hpp"
#include "job/child.hpp"
#include "session-log/event.hpp"
#include "support/actor.hpp"
#include "support/error.hpp"

namespace session_engine::harness {

// A running `codex app-server`: the child, the request client shared with
// the tasks that talk to it, and the task that forwards its notifications
// and requests to the actor as `CodexMessage`s. The client's own read loop
// and standard-error loop end with the child's output streams.
struct CodexDriver {
  job::Child child;
  codex::AppServerClient client;
  support::TaskHandle forward_task;
};

// One accepted user message of a codex session, with the settings it was
// sent under, kept until its turn starts and while it runs.
struct QueuedCodexMessage {
  std::vector<session_log::UserUpload> uploads;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  nlohmann::json content;
  std::int64_t message_seq = 0;  // the seq of its `user_message` event
  bool skip_permissions = false;
};

// A message steered into a running turn that codex has not yet shown to the
// model.
struct UndeliveredMessage {
  std::string turn_id;  // the turn it was steered into
  std::int64_t message_seq = 0;
  bool accepted = false;  // codex accepted the steer
};

// The answer of a send, given once the turn of its message has started.
using SendReply = support::Reply<support::Result<session_log::LogEvent>>;
struct PendingTurnReply {
  session_log::LogEvent event;  // the message's `user_message`
  SendReply reply;
};

}  // namespace session_engine::harness
