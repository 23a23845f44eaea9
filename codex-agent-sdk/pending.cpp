/*
 * A slot is made and registered by `insert`, taken out by `remove` (the read loop delivering a
 * reply, or the request cleaning up), or taken by `close_all` at the end. Whoever takes a slot out
 * is the only one left holding it through the table.
 */
#include "codex-agent-sdk/pending.hpp"

#include <utility>

namespace codex {

std::shared_ptr<ReplySlot> PendingRequests::insert(std::int64_t id) {
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> replaced;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto& entry = slots_[id];
    // `operator[]` creates the entry when the id is new; the exchange yields any slot already
    // there.
    replaced = std::exchange(entry, slot);
  }
  // The replaced slot is closed after the lock is released, for the same reason as in `close_all`.
  if (replaced) replaced->close();
  return slot;
}

std::shared_ptr<ReplySlot> PendingRequests::remove(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return nullptr;
  auto slot = std::move(it->second);
  slots_.erase(it);
  return slot;
}

void PendingRequests::close_all() {
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(slots_);
  }
  // Closed outside the lock: waking a waiter must not run under it.
  for (auto& [id, slot] : taken) slot->close();
}

std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace codex
