#pragma once
// On a shared machine a benchmark's wall time also counts the time its
// thread sat runnable, waiting for a CPU that others held. The scheduler
// keeps that figure (the second field of /proc/thread-self/schedstat), so a
// benchmark can report it beside its times: the wall time less this is what
// the work itself took, computing and waiting for the disk, and is the time to
// compare across runs made under different loads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>

namespace session_log::import::bench {

class QueuedTime {
 public:
  // Call where the timed work begins and ends.
  void start() { at_ = read(); }
  void stop() { total_ += read() - at_; }
  // Adds the counter `queued_ms`, the average wait for a CPU per iteration.
  void report(benchmark::State& state) const {
    state.counters["queued_ms"] =
        benchmark::Counter(static_cast<double>(total_) / 1e6, benchmark::Counter::kAvgIterations);
  }

 private:
  // Nanoseconds this thread has waited on a run queue; 0 where the kernel
  // keeps no such figure.
  static std::uint64_t read() {
    std::ifstream in("/proc/thread-self/schedstat");
    std::uint64_t running = 0;
    std::uint64_t waiting = 0;
    in >> running >> waiting;
    return waiting;
  }

  std::uint64_t at_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace session_log::import::bench
