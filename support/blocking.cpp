#include "support/blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

namespace asio = boost::asio;

namespace {

// A call handed to the pool together with the coroutine waiting for it.
class Job {
 public:
  virtual ~Job() = default;
  // Runs the call on this (pool) thread, then resumes the coroutine.
  virtual void run() = 0;
  // Resumes the coroutine with the news that the pool is shut down.
  virtual void reject() = 0;
};

template <class Handler>
class JobFor final : public Job {
 public:
  JobFor(Handler handler, detail::BlockingTask& task)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        task_(task) {}

  void run() override {
    task_.run();
    resume(nullptr);
  }

  void reject() override {
    resume(std::make_exception_ptr(
        boost::system::system_error(asio::error::operation_aborted, "blocking pool is shut down")));
  }

 private:
  void resume(std::exception_ptr error) {
    // Posted to the coroutine's own executor: it never resumes on a pool thread.
    asio::post(asio::append(std::move(handler_), std::move(error)));
    work_.reset();
  }

  Handler handler_;
  // Keeps the caller's io_context running while the call is away.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  detail::BlockingTask& task_;
};

}  // namespace

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::unique_ptr<Job>> queue;
  bool stopping = false;
  std::mutex join_mutex;  // serialises shutdowns
  std::vector<std::thread> threads;

  // Queues `job`, or hands it back when the pool is shut down.
  std::unique_ptr<Job> submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return job;
      queue.push_back(std::move(job));
    }
    ready.notify_one();
    return nullptr;
  }

  void work() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return stopping || !queue.empty(); });
        // Drain the queue before leaving: shutdown finishes what was handed over.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job->run();
    }
  }
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max<std::size_t>(threads, 1);
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
    // A name shows in `top -H` and in debuggers which threads block on purpose.
    pthread_setname_np(impl_->threads.back().native_handle(), "dz-blocking");
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::lock_guard join_lock(impl_->join_mutex);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->ready.notify_all();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard join_lock(impl_->join_mutex);
  return impl_->threads.size();
}

asio::awaitable<void> BlockingPool::run(detail::BlockingTask& task) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [this, &task](auto handler) {
        auto job = std::make_unique<JobFor<decltype(handler)>>(std::move(handler), task);
        if (auto rejected = impl_->submit(std::move(job))) rejected->reject();
      },
      asio::use_awaitable);
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(BlockingPool::kDefaultThreads);
  return pool;
}

}  // namespace support
