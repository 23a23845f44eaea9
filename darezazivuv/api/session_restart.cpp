// Starting a session over: following an adopted transcript, restarting the
// agent process, rebuilding the log from claude's transcript.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "darezazivuv/api/session_answers.hpp"
#include "darezazivuv/api/session_routes.hpp"
#include "session-engine/engine/rollback_asks.hpp"
#include "session-engine/engine/session_asks.hpp"
#include "support/json/writer.hpp"
#include "support/path_text.hpp"

namespace darezazivuv::api {

namespace {

namespace engine = session_engine::engine;

// The longest poll interval: past it the watcher's timer could not express
// its deadline, so a larger request waits this long instead.
constexpr std::uint64_t kLongestIntervalMs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration::max())
        .count());

std::chrono::milliseconds poll_interval(std::uint64_t interval_ms) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(interval_ms, kLongestIntervalMs)));
}

// Why the watcher must not follow `path`: it exists and is no regular file
// once links are followed (reading a FIFO or a device could block the
// session's actor, and a directory never holds lines). A path that does not
// exist yet is fine: the agent may not have written it. A text holding a NUL
// byte names no file at all, let alone a regular one.
std::optional<std::string> unfollowable(const std::string& path) {
  const auto refused = [&](std::string_view what) {
    return "jsonl_path is " + std::string(what) + ", not a transcript file: " + path;
  };
  if (!support::is_path_text(path)) return refused("not a regular file");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode)) return std::nullopt;
  const char* what = S_ISDIR(info.st_mode)    ? "a directory"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                     : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                      : "not a regular file";
  return refused(what);
}

}  // namespace

boost::asio::awaitable<http::Response> adopt(Call& call, Adopt body) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  if (auto reason = unfollowable(body.jsonl_path)) co_return plain_text(400, std::move(*reason));
  auto starting = engine::start_watcher(*std::get<HandlePtr>(found), body.jsonl_path,
                                        poll_interval(body.interval_ms));
  auto started = co_await std::move(starting);
  // A watcher that never started is not answered as one that did.
  if (!started) co_return to_response(report_answer(started.error()));
  co_return empty_response(204);
}

boost::asio::awaitable<http::Response> restart(Call& call, routes::Restart body) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto restarting = engine::restart(*std::get<HandlePtr>(found), body.force);
  auto busy = co_await std::move(restarting);
  if (!busy) co_return to_response(report_answer(busy.error()));
  if (busy.value().empty()) co_return empty_response(204);
  std::string out = "{\"busy\":[";
  for (std::size_t i = 0; i < busy.value().size(); ++i) {
    if (i != 0) out += ',';
    support::json::append_string(out, busy.value()[i]);
  }
  out += "]}";
  co_return json_response(409, std::move(out));
}

boost::asio::awaitable<http::Response> reimport(Call& call, ReimportQuery query) {
  auto finding = session_handle(call);
  auto found = co_await std::move(finding);
  if (auto* refused = std::get_if<ErrorAnswer>(&found)) co_return to_response(std::move(*refused));
  auto handle = std::get<HandlePtr>(std::move(found));
  if (handle->driver() == engine::Driver::codex) {
    co_return plain_text(400, "reimport is not supported for codex sessions yet");
  }
  auto rebuilding = engine::reimport(*handle, query.as_of);
  auto page = co_await std::move(rebuilding);
  if (!page) co_return to_response(report_answer(page.error()));
  const auto& p = page.value();
  co_return json_response(200, "{\"generation_start\":" + std::to_string(p.generation_start) +
                                   ",\"events\":" + std::to_string(p.events) +
                                   ",\"carried\":" + std::to_string(p.carried) +
                                   ",\"dropped\":" + std::to_string(p.dropped) + "}");
}

}  // namespace darezazivuv::api
