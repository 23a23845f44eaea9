/*
 * Three exchanges with claude that need no session. `list_models` pulls decoded values from an
 * output reader through `next_value`, skipping everything until the control response that carries
 * its request id. `claude_version` spawns its own child, collects its output under a time bound,
 * and turns timeout, exit status and output into errors. `context_usage_from_value` picks fields
 * from a value that is already parsed. `whole_count` is the rule the token counts share.
 */
#include "claude-agent-sdk/direct_requests.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/pumps.hpp"
#include "job/spawn.hpp"
#include "support/deadline.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "support/json/lookup.hpp"

namespace claude {

namespace asio = boost::asio;

namespace {

using support::json::member;

// Gives a count only for a non-negative integer: 7 and unsigned 7 give 7, while -1, 7.0, "7", null
// or a missing member (nullptr) give nullopt.
std::optional<std::uint64_t> whole_count(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<support::Result<std::vector<nlohmann::json>>> list_models(job::LineReader& stdout_lines,
                                                                          std::string request_id) {
  for (;;) {
    auto next = co_await next_value(stdout_lines);
    // A read error ends the wait with that error; a result holding no value means the output
    // ended.
    if (!next) co_return next.error();
    if (!next.value()) {
      co_return support::failure("claude exited before answering list_models");
    }
    const nlohmann::json& value = *next.value();
    const nlohmann::json* type = member(value, "type");
    if (type == nullptr || *type != "control_response") continue;
    const nlohmann::json* response = member(value, "response");
    const nlohmann::json* id = response ? member(*response, "request_id") : nullptr;
    // Only a string id equal to `request_id` matches; a numeric id, or an answer to another
    // request, is skipped rather than treated as an error.
    if (id == nullptr || !id->is_string() || id->get<std::string>() != request_id) continue;
    const nlohmann::json* inner = member(*response, "response");
    const nlohmann::json* models = inner ? member(*inner, "models") : nullptr;
    // Once the id matches, a missing or non-array "models" is final: the loop does not wait for a
    // later answer.
    if (models == nullptr || !models->is_array()) {
      co_return support::failure("claude answered list_models without a model array");
    }
    co_return std::vector<nlohmann::json>(models->begin(), models->end());
  }
}

asio::awaitable<support::Result<std::string>> claude_version(asio::any_io_executor executor,
                                                             std::string program,
                                                             std::chrono::milliseconds bound) {
  job::Command command(program);
  // Standard input is null, so the program cannot wait on it; both outputs are piped so
  // `collect_output` can drain them.
  command.arg("--version")
      .stdin_mode(job::Stdio::null)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped);
  auto spawned = job::spawn(executor, command);
  if (!spawned) {
    co_return std::move(spawned).assume_error().context("failed to run " + program + " --version");
  }
  // Dropping `child` on any way out kills its group; its exit watcher reaps it.
  job::Child child = std::move(spawned).value();
  // `within` gives an empty `output` once `bound` passes, five seconds by default.
  auto collecting = support::within(bound, job::collect_output(child));
  auto output = co_await std::move(collecting);
  if (!output) {
    co_return support::failure(program + " --version did not finish within " +
                               std::to_string(bound.count()) + " ms");
  }
  auto [printed, ignored, status] = std::move(*output);
  // Exit status is checked before the printed text, so a failed exit is reported even when reading
  // standard output also failed; standard error is never looked at.
  if (!status)
    co_return std::move(status).assume_error().context("failed to run " + program + " --version");
  if (!status.value().success()) {
    co_return support::failure(program + " --version exited with " + status.value().to_string());
  }
  if (!printed)
    co_return std::move(printed).assume_error().context("failed to run " + program + " --version");
  // Lossy decoding keeps output that is not valid UTF-8 from failing the probe; trimming drops the
  // trailing line end, and output of only white space counts as printing nothing.
  std::string text(support::trim(support::decode_utf8_lossy(printed.value())));
  if (text.empty()) co_return support::failure(program + " --version printed nothing");
  co_return text;
}

// A percentage may be an integer or a float and is read as a double; the token counts go through
// `whole_count`.
ContextUsage context_usage_from_value(const nlohmann::json& value) {
  ContextUsage usage;
  if (const nlohmann::json* percentage = member(value, "percentage");
      percentage != nullptr && percentage->is_number()) {
    usage.percentage = percentage->get<double>();
  }
  usage.total_tokens = whole_count(member(value, "totalTokens"));
  usage.max_tokens = whole_count(member(value, "maxTokens"));
  return usage;
}

}  // namespace claude
