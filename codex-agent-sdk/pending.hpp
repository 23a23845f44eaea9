#pragma once
// The requests that wait for codex's reply, keyed by request id.
//
// The lock is held for one insert, one removal or the final clearing, never
// across a wait. Once the read loop has ended the table is closed: every slot
// then waiting is closed, and later inserts are refused, because no reply can
// ever be read again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/one_shot.hpp"
#include "support/error.hpp"

namespace codex {

// What a waiting request receives: the reply's `result`, or the error made
// from its `error` member.
using Reply = support::Result<nlohmann::json>;
using ReplySlot = support::OneShot<Reply>;

class PendingRequests {
 public:
  // A new slot registered under `id`; null when the table is closed. A slot
  // already under `id` is closed and replaced.
  std::shared_ptr<ReplySlot> insert(std::int64_t id);

  // Takes the slot under `id` out of the table; null when there is none.
  std::shared_ptr<ReplySlot> remove(std::int64_t id);

  // Closes the table: every slot in it is closed without a value.
  void close_all();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> slots_;
  bool closed_ = false;
};

}  // namespace codex
