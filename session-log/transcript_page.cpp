// Building transcript pages: a downward walk over the effective ranges, read
// in chunks of 256 events, that stops at the first safe cut once the page
// holds enough rendered rows.
#include "session-log/transcript_page.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace session_log::transcript {

using support::Result;

namespace {

constexpr std::int64_t kChunkSize = 256;

// Hands out the effective events below a bound, newest first, reading the
// log chunk by chunk and only as far as the page needs. Every chunk is read
// into the same buffer, and the caller moves each event out where it lies,
// so a page costs one buffer however many chunks it reads.
class EffectiveWalk {
 public:
  EffectiveWalk(support::db::Pool& pool, std::vector<SeqRange> ranges, std::int64_t bound)
      : pool_(pool), ranges_(std::move(ranges)), bound_(bound) {
    chunk_.reserve(kChunkSize);
  }

  // The next event, to be moved from before the following call; null at
  // the end.
  Result<LogEvent*> next() {
    for (;;) {
      if (at_ < chunk_.size()) return &chunk_[at_++];
      if (ranges_.empty()) return nullptr;
      const SeqRange range = ranges_.back();
      if (range.lo >= bound_) {
        ranges_.pop_back();
        continue;
      }
      TRY(store::transcript_chunk(pool_, range.lo, std::min(bound_ - 1, range.hi), kChunkSize,
                                  chunk_));
      at_ = 0;
      if (static_cast<std::int64_t>(chunk_.size()) >= kChunkSize) {
        bound_ = chunk_.back().seq;  // the range may hold more below this chunk
      } else {
        ranges_.pop_back();
        bound_ = range.lo;
      }
    }
  }

 private:
  support::db::Pool& pool_;
  std::vector<SeqRange> ranges_;  // ascending; the walk works on the last
  std::vector<LogEvent> chunk_;   // descending seq
  std::size_t at_ = 0;            // the next event of `chunk_` to hand out
  std::int64_t bound_;            // every event handed out from now on lies below it
};

bool is_string(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string();
}

bool non_empty_string(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_string() && !member->get_ref<const std::string&>().empty();
}

bool same_message(const LogEvent& a, const LogEvent& b) {
  const auto* x = a.payload.get_if<EventPayload::AssistantMessage>();
  const auto* y = b.payload.get_if<EventPayload::AssistantMessage>();
  return x != nullptr && y != nullptr && x->message_id == y->message_id;
}

}  // namespace

bool is_prose_block(const nlohmann::json& block) {
  if (!block.is_object()) return false;
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return (name == "text" && non_empty_string(block, "text")) ||
         (name == "thinking" && non_empty_string(block, "thinking"));
}

void collect_tool_use_ids(const nlohmann::json& content, std::unordered_set<std::string>& ids) {
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (!block.is_object() || !is_string(block, "id")) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_use") {
      continue;
    }
    ids.insert(block["id"].get<std::string>());
  }
}

std::uint64_t rendered_rows(std::unordered_set<std::string>& counted, const LogEvent& event) {
  if (event.stream) return 0;  // side chains are drawn under their tool call
  const EventPayload& payload = event.payload;
  if (payload.is<EventPayload::UserMessage>() || payload.is<EventPayload::AgentError>() ||
      payload.is<EventPayload::ModelFallback>() || payload.is<EventPayload::Media>() ||
      payload.is<EventPayload::Compacted>()) {
    return 1;
  }
  const auto* message = payload.get_if<EventPayload::AssistantMessage>();
  if (message == nullptr) return 0;
  // One prose row per message, however many events it is stored as.
  const auto prose_row = [&] { return counted.insert(message->message_id).second ? 1u : 0u; };
  const nlohmann::json& content = message->content;
  if (content.is_string()) {
    return content.get_ref<const std::string&>().empty() ? 0 : prose_row();
  }
  if (!content.is_array()) return 0;
  std::uint64_t rows = 0;
  if (std::any_of(content.begin(), content.end(), is_prose_block)) rows += prose_row();
  for (const auto& block : content) {
    if (block.is_object() && is_string(block, "id") && is_string(block, "type") &&
        block["type"].get_ref<const std::string&>() == "tool_use") {
      ++rows;
    }
  }
  return rows;
}

Result<EventsPage> build_page(support::db::Pool& pool, const EffectiveIndex& index,
                              std::optional<std::int64_t> before, std::uint64_t items) {
  if (items == 0) items = 1;
  EventsPage page;
  page.head = index.watermark();
  std::int64_t bound = page.head + 1;
  if (before && *before < bound) bound = *before;

  EffectiveWalk walk(pool, index.ranges(), bound);
  std::vector<LogEvent> taken;  // descending seq
  std::uint64_t rows = 0;
  std::unordered_set<std::string> counted;
  std::unordered_set<std::string> open_tool_uses;
  bool filled = false;
  bool settled = false;
  std::size_t fill_length = 0;
  std::unordered_set<std::string> ids;
  for (;;) {
    TRY(LogEvent* const candidate, walk.next());
    if (candidate == nullptr) break;
    // Settled: the page may open here, unless inside one assistant message.
    if (settled && !same_message(*candidate, taken.back())) {
      page.has_more = true;
      break;
    }
    // No safe cut near enough: open exactly where the page filled.
    if (filled && taken.size() >= fill_length + 4 * items) {
      taken.resize(fill_length);
      page.has_more = true;
      break;
    }
    rows += rendered_rows(counted, *candidate);
    if (const auto* message = candidate->payload.get_if<EventPayload::AssistantMessage>()) {
      ids.clear();
      collect_tool_use_ids(message->content, ids);
      for (const auto& id : ids) open_tool_uses.erase(id);
    } else if (const auto* result = candidate->payload.get_if<EventPayload::ToolResult>()) {
      open_tool_uses.insert(result->tool_use_id);
    }
    taken.push_back(std::move(*candidate));
    if (!filled) {
      if (rows < items) continue;
      filled = true;
      fill_length = taken.size();
    }
    settled = open_tool_uses.empty();
  }

  std::reverse(taken.begin(), taken.end());
  page.events = std::move(taken);
  if (page.events.empty()) return page;
  page.start = page.events.front().seq;
  page.end = page.events.back().seq;
  TRY(page.refs, collect_refs(pool, index, page.events));
  TRY(page.later, collect_later(pool, index, page.events));
  return page;
}

}  // namespace session_log::transcript
