#include "job/lasting_thread.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace job::detail {

namespace {

struct Task {
  const std::function<void()>* work;
  bool done = false;
};

// Never destroyed: the thread may still wait on it while the process exits
// and runs static destructors.
struct LastingThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task*> queue;

  LastingThread() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      Task* task = queue.front();
      queue.pop_front();
      lock.unlock();
      (*task->work)();
      lock.lock();
      task->done = true;
      wake.notify_all();
    }
  }
};

std::mutex lasting_mutex;
LastingThread* lasting = nullptr;
pid_t lasting_owner = 0;

LastingThread& lasting_thread() {
  std::lock_guard lock(lasting_mutex);
  // A forked process has the pointer but not the thread; it starts its own
  // and leaves the parent's state alone.
  if (lasting == nullptr || lasting_owner != ::getpid()) {
    lasting = new LastingThread();
    lasting_owner = ::getpid();
  }
  return *lasting;
}

}  // namespace

void run_on_lasting_thread(const std::function<void()>& work) {
  auto& thread = lasting_thread();
  Task task{&work};
  std::unique_lock lock(thread.mutex);
  thread.queue.push_back(&task);
  thread.wake.notify_all();
  thread.wake.wait(lock, [&] { return task.done; });
}

}  // namespace job::detail
