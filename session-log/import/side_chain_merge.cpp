/*
 * Merges side-chain queues into the main records for a rebuild: `interleave_side_chains` walks the
 * main records and, before each stamped one, calls `drain_side_queues` with that stamp as the
 * bound, then drains what remains with no bound. For example, main stamps "a" and "c" with one
 * side queue "b", "d" give a, b, c, d.
 */
#include "session-log/import/side_chain_merge.hpp"

#include "session-log/import/record_events.hpp"

namespace session_log::import {

void drain_side_queues(std::vector<SideQueue>& queues, std::optional<std::string_view> bound,
                       std::vector<claude::jsonl::JsonlRecord>& merged) {
  for (;;) {
    SideQueue* best = nullptr;
    std::string_view best_stamp;
    for (SideQueue& queue : queues) {
      if (queue.empty()) continue;
      const std::string_view stamp = timestamp(queue.front()).value_or("");
      // Only strictly earlier fronts go in, so a side record stamped the same as the main record
      // waits behind it.
      if (bound && !(stamp < *bound)) continue;
      if (best == nullptr || stamp < best_stamp) {
        best = &queue;
        best_stamp = stamp;
      }
    }
    if (best == nullptr) return;
    merged.push_back(std::move(best->front()));
    best->pop_front();
  }
}

std::vector<claude::jsonl::JsonlRecord> interleave_side_chains(std::vector<claude::jsonl::JsonlRecord> main,
                                                               std::vector<SideQueue> queues) {
  std::size_t total = main.size();
  for (const SideQueue& queue : queues) total += queue.size();
  std::vector<claude::jsonl::JsonlRecord> merged;
  merged.reserve(total);
  for (claude::jsonl::JsonlRecord& record : main) {
    if (auto stamp = timestamp(record)) drain_side_queues(queues, stamp, merged);
    merged.push_back(std::move(record));
  }
  drain_side_queues(queues, std::nullopt, merged);
  return merged;
}

}  // namespace session_log::import
