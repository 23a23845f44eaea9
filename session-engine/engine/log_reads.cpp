/*
 * Reads a session's log for its handle. Each function wraps one `SessionLog` or transcript call in
 * a lambda and runs it through `on_log` on the blocking pool, returning that call's Result
 * unchanged. The two attach functions take the log's generation subscription and then subscribe to
 * it, both in the same pooled call, and return the pieces together.
 */
#include "session-engine/engine/log_reads.hpp"

#include "support/blocking.hpp"

namespace session_engine::engine {

using boost::asio::awaitable;
using session_log::EffectiveIndex;
using session_log::EventsPage;
using session_log::LogEvent;
using session_log::SessionLog;
using support::Result;

namespace {

// Runs `read(log)` on the blocking pool. The log is held by its own
// reference for the call, so a handle dropped meanwhile cannot free it.
template <class T, class Read>
awaitable<Result<T>> on_log(const SessionHandle& handle, Read read) {
  // `handle.log()` is copied into the lambda; this copy is the reference that keeps the log alive.
  auto run = [log = handle.log(), read = std::move(read)]() -> Result<T> { return read(*log); };
  co_return co_await support::blocking(std::move(run));
}

}  // namespace

awaitable<Result<std::vector<LogEvent>>> history_before(const SessionHandle& handle,
                                                        std::int64_t before, std::int64_t limit) {
  // `before` and `limit` pass through untouched; what they mean is defined by `SessionLog`.
  auto read = [before, limit](SessionLog& log) { return log.history_before(before, limit); };
  co_return co_await on_log<std::vector<LogEvent>>(handle, std::move(read));
}

awaitable<Result<std::vector<LogEvent>>> history_after(const SessionHandle& handle,
                                                       std::int64_t after, std::int64_t limit) {
  auto read = [after, limit](SessionLog& log) { return log.history_after(after, limit); };
  co_return co_await on_log<std::vector<LogEvent>>(handle, std::move(read));
}

awaitable<Result<EffectiveIndex>> effective_ranges(const SessionHandle& handle) {
  auto read = [](SessionLog& log) { return log.effective_ranges(); };
  co_return co_await on_log<EffectiveIndex>(handle, std::move(read));
}

awaitable<Result<std::int64_t>> newest_later_seq(const SessionHandle& handle, std::int64_t upto) {
  // A transcript free function that takes the whole log, not a `SessionLog` member.
  auto read = [upto](SessionLog& log) { return session_log::transcript::newest_later_seq(log, upto); };
  co_return co_await on_log<std::int64_t>(handle, std::move(read));
}

awaitable<Result<std::int64_t>> head_seq(const SessionHandle& handle) {
  auto read = [](SessionLog& log) { return log.head_seq(); };
  co_return co_await on_log<std::int64_t>(handle, std::move(read));
}

awaitable<Result<std::int64_t>> tail_start(const SessionHandle& handle, std::int64_t turns) {
  auto read = [turns](SessionLog& log) { return log.tail_start(turns); };
  co_return co_await on_log<std::int64_t>(handle, std::move(read));
}

awaitable<Result<EventsPage>> transcript_page(const SessionHandle& handle,
                                              std::optional<std::int64_t> before,
                                              EffectiveIndex index, std::uint64_t items) {
  // The index is moved into the lambda; the page is built from the log's connection pool.
  auto read = [before, index = std::move(index), items](SessionLog& log) {
    return session_log::transcript::build_page(log.pool(), index, before, items);
  };
  co_return co_await on_log<EventsPage>(handle, std::move(read));
}

awaitable<Result<LogAttach>> attach_from(const SessionHandle& handle, std::int64_t first_seq) {
  auto read = [first_seq](SessionLog& log) -> Result<LogAttach> {
    // The generation subscription is taken before `subscribe_from`. A failed subscribe returns its
    // error, and the generation subscription is dropped with it.
    auto generation = log.subscribe_generation();
    TRY(auto subscribed, log.subscribe_from(first_seq));
    return LogAttach{std::move(generation), std::move(subscribed.receiver),
                     std::move(subscribed.events)};
  };
  co_return co_await on_log<LogAttach>(handle, std::move(read));
}

awaitable<Result<WindowAttach>> attach_window(const SessionHandle& handle, std::uint64_t items) {
  // Follows the same order as `attach_from`, but returns a page of `items` instead of the events
  // from a sequence number.
  auto read = [items](SessionLog& log) -> Result<WindowAttach> {
    auto generation = log.subscribe_generation();
    TRY(auto subscribed, log.subscribe_window(items));
    return WindowAttach{std::move(generation), std::move(subscribed.receiver),
                        std::move(subscribed.page)};
  };
  co_return co_await on_log<WindowAttach>(handle, std::move(read));
}

}  // namespace session_engine::engine
