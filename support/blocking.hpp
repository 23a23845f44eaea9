#pragma once
// Blocking work (SQLite, file I/O, hashing of large files) off the I/O threads.
//
//   Result<Rows> rows = co_await support::blocking([&] { return db.query(sql); });
//
// `blocking(fn)` runs `fn` on a thread of a separate pool and resumes the
// coroutine on its own executor (its strand) with what `fn` returned: a value,
// nothing, or a `Result<T>`, which passes through untouched. An exception
// thrown by `fn` is carried back and rethrown in the coroutine. The coroutine's
// frame holds `fn` and its result while the call runs, and `fn` is destroyed
// on the pool thread, so what it captured (a connection, a file) is released
// there too.
//
// With GCC 12, give a lambda that captures by value a name before awaiting:
//   auto load = [path = std::move(path)] { return read_file(path); };
//   auto text = co_await support::blocking(std::move(load));
// GCC 12 mishandles a capturing lambda written as a temporary inside a
// co_await expression: a capture can be destroyed twice.
//
// The work cannot be cancelled once handed over: a coroutine that races it
// against a timer still waits for `fn` to return. A call keeps its caller's
// io_context busy (a work guard) until it has resumed there, so at shutdown
// stop taking requests, shut the pool down, and only then destroy the
// io_context. The pool has a fixed number
// of threads, so at most that many calls run at once and the rest queue.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace support {

namespace detail {

// One call to make on the pool; keeps its outcome for the coroutine.
class BlockingTask {
 public:
  virtual void run() noexcept = 0;

 protected:
  ~BlockingTask() = default;
};

}  // namespace detail

class BlockingPool {
 public:
  // Each open database has a pool of up to 4 connections and a connection
  // waiting out a busy lock holds its thread, so the default pool is sized for
  // several databases at work at once rather than for the number of cores.
  static constexpr std::size_t kDefaultThreads = 16;

  // Starts `threads` threads (at least 1).
  explicit BlockingPool(std::size_t threads);
  // Shuts down.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Stops taking work, finishes every call already handed over (queued or
  // running) and joins the threads. Later calls to `blocking` on this pool
  // throw `operation_aborted`. Safe to call twice; never from a pool thread.
  void shutdown();

  std::size_t thread_count() const;

  // Runs `task` on a pool thread and resumes on the caller's executor; the
  // plumbing under `blocking`.
  boost::asio::awaitable<void> run(detail::BlockingTask& task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool (`kDefaultThreads` threads), started on first use.
BlockingPool& default_blocking_pool();

namespace detail {

template <class Fn>
class BlockingCall final : public BlockingTask {
 public:
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<R>, "return a value: a reference would outlive the call");

  explicit BlockingCall(Fn fn) : fn_(std::move(fn)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
      } else {
        result_.emplace((*fn_)());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    fn_.reset();
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  struct Nothing {};
  std::optional<Fn> fn_;
  std::optional<std::conditional_t<std::is_void_v<R>, Nothing, R>> result_;
  std::exception_ptr error_;
};

}  // namespace detail

// Runs `fn()` on `pool` and returns its result on the caller's executor.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(BlockingPool& pool, Fn fn) {
  detail::BlockingCall<Fn> call(std::move(fn));
  co_await pool.run(call);
  co_return call.take();
}

// Runs `fn()` on the process-wide pool.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn) {
  return blocking(default_blocking_pool(), std::move(fn));
}

}  // namespace support
