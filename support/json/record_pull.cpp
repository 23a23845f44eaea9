#include "support/json/record_pull.hpp"

#include <bit>

namespace support::json::detail {

bool pull_object(Pull& pull, void* record, const PullTable& table, const SkippedKeys* skip,
                 bool first, Position at) {
  Reader& reader = pull.reader;
  const std::size_t n = table.keys.size();
  std::uint64_t seen = 0;
  ExtraMembers* extra = table.extra != nullptr ? table.extra(record) : nullptr;
  std::vector<Member> unnamed;  // becomes the record's `extra`, as read
  for (;; first = false) {
    std::string_view key;
    const Reader::Step step = reader.member_step(first, key);
    if (step == Reader::Step::close) break;
    if (step == Reader::Step::fail) return pull.read(false);
    // A union's tag met again: which of them counts is the tree's to say.
    if (skipped(skip, key)) return false;
    const std::size_t index = table.find(key);
    if (index == n) {
      if (table.deny_unknown) {
        return pull.in_order && pull.refuse(unknown_field(key, table.keys), reader.next_position());
      }
      if (extra == nullptr) {
        Node dropped;
        if (!pull.read(reader.read_value(dropped))) return false;
        continue;
      }
      Member& member = unnamed.emplace_back();
      member.key.assign(key);
      if (!pull.read(reader.read_value(member.value))) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    const bool again = (seen & bit) != 0;
    if (again && pull.options.repeated_keys == RepeatedKeys::refuse) {
      // Refused where its value starts, before the value is read.
      return pull.in_order && pull.refuse(duplicate_field(key), reader.next_position());
    }
    seen |= bit;
    if (pull.in_order) {
      // The key may view the reader's buffer, which the value's read reuses;
      // a failure's path needs it after.
      const std::string held(key);
      if (!table.fields[index](pull, record, again)) {
        pull.inside_key(held);
        return false;
      }
    } else if (!table.fields[index](pull, record, again)) {
      return false;
    }
  }
  if (const std::uint64_t missing = table.required & ~seen; missing != 0) {
    // The first field, in declaration order, that cannot be absent and was not met.
    return pull.in_order && pull.refuse(missing_field(table.keys[std::countr_zero(missing)]), at);
  }
  if (!unnamed.empty()) extra->keep(std::move(unnamed));
  return true;
}

}  // namespace support::json::detail
