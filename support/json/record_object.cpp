#include <bit>
#include <cstdint>

#include "support/json/record_decode.hpp"

namespace support::json::detail {

namespace {

// The members a record's table does not name, noted while a decode that
// takes the tree apart reads the record. They stay where the reader put
// them; once the record is read, the others are dropped from around them
// (`take_members`), and the object's own vector becomes the record's
// `extra`.
struct UnnamedMembers {
  std::uint64_t first = 0;  // bit i: member i is unnamed, for the first 64
  std::size_t count = 0;

  void add(std::size_t place) {
    ++count;
    if (place < 64) first |= std::uint64_t{1} << place;
  }

  // Members past the first 64 are asked of `is_unnamed`.
  template <class IsUnnamed>
  std::vector<Member> take(Node& object, const IsUnnamed& is_unnamed) const {
    return take_members(object, [&](std::size_t place, std::string_view key) {
      return place < 64 ? ((first >> place) & 1) != 0 : is_unnamed(key);
    });
  }
};

}  // namespace

template <class N>
Status read_object(const ObjectView<N>& view, void* record, const ObjectTable<N>& table,
                   const DecodeOptions& options) {
  const std::size_t n = table.keys.size();
  std::uint64_t seen = 0;
  ExtraMembers* extra = table.extra != nullptr ? table.extra(record) : nullptr;
  [[maybe_unused]] UnnamedMembers unnamed;  // taken apart, kept as read
  if (extra != nullptr) extra->clear();
  const std::span<MemberOf<N>> members = view.members;
  for (std::size_t place = 0; place < members.size(); ++place) {
    auto& member = members[place];
    if (view.skips(member.key)) continue;
    const std::size_t index = table.find(member.key);
    if (index == n) {
      if (table.deny_unknown) {
        return error_at(unknown_field(member.key, table.keys), member.value, options);
      }
      if (extra != nullptr) {
        if constexpr (kTaking<N>) {
          unnamed.add(place);
        } else {
          extra->get().insert_or_assign(member.key, value_of(member.value));
        }
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    const bool again = (seen & bit) != 0;
    if (again && options.repeated_keys == RepeatedKeys::refuse)
      return error_at(duplicate_field(member.key), member.value, options);
    seen |= bit;
    Status status = table.fields[index](member.value, record, again, options);
    if (status.has_error()) {
      if (options.repeated_keys == RepeatedKeys::last_wins && repeated_later(members, place))
        continue;
      if (options.paths) status.assume_error().inside_key(member.key);
      return status;
    }
  }
  // The first field, in declaration order, that cannot be absent and was not met.
  if (const std::uint64_t missing = table.required & ~seen; missing != 0) {
    return error_at(missing_field(table.keys[std::countr_zero(missing)]), view.at, options);
  }
  if constexpr (kTaking<N>) {
    if (unnamed.count != 0) {
      extra->keep(unnamed.take(view.at, [&](std::string_view key) {
        return !view.skips(key) && table.find(key) == n;
      }));
    }
  }
  return outcome::success();
}

template Status read_object(const ObjectView<const Node>&, void*, const ObjectTable<const Node>&,
                            const DecodeOptions&);
template Status read_object(const ObjectView<Node>&, void*, const ObjectTable<Node>&,
                            const DecodeOptions&);

}  // namespace support::json::detail
