#pragma once
// The generic record decoder: reads any described record or tagged union
// (record.hpp) from the order-keeping tree or from a `nlohmann::json` value.
//
// Object form: members in order; a field key met twice fails with
// "duplicate field `k`" (even when its first value was null); each value is
// read at once and the first failure wins; then the first required field not
// met, in declaration order, fails with "missing field `k`". Unknown keys are
// dropped or, for a record with `extra`, kept there (last duplicate wins),
// or fail where they stand for a table with `deny_unknown_fields`.
//
// Array form (records without `extra`, unless the table says otherwise): one
// element per field in declaration order; a missing element of a field that
// cannot be absent fails with "invalid length {field position}, expected
// struct R with {n} elements"; left-over elements fail after every field was
// read, with the text that `DecodeOptions::excess` picks.
//
// A strict union reads its tag member anywhere in the object (or as the first
// array element) and decodes the rest, as buffered content, with the tagged
// alternative's table. A lenient union falls back to `Unknown` on any failure,
// so a field or list element of that kind never fails its parent.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "support/json/convert.hpp"
#include "support/json/error_text.hpp"
#include "support/json/key_index.hpp"
#include "support/json/reader.hpp"
#include "support/json/record.hpp"
#include "support/json/record_traits.hpp"
#include "support/json/value_readers.hpp"

namespace support::json {

// Decodes a `T` from a tree. With `options.positions` errors carry the
// position of the offending value; a missing field or a wrong array length
// points at the record's own `{` or `[`.
template <class T>
DecodeResult<T> decode(const Node& node, DecodeOptions options = {});

// Decodes a `T` from an in-memory value: positions are unknown, integers are
// classed by value, and a too-long array reports "expected fewer elements in
// array" (until a union's body, which is buffered content).
template <class T>
DecodeResult<T> decode_value(const nlohmann::json& value);

// Reads `text` and decodes a `T` from it. By default as a decoder of the text
// itself would: every error carries a position, and an array longer than
// its record is "trailing characters" at the first extra element.
inline constexpr DecodeOptions kTextOptions{.positions = true,
                                            .excess = ExcessElements::trailing_characters};
template <class T>
DecodeResult<T> decode_text(std::string_view text, DecodeOptions options = kTextOptions);

// --- Pieces for a reader that resolves a strict union's tag as it reads text.

// "internally tagged enum {name}": what a union expects in place of a
// non-object, non-array value.
template <TaggedUnion U>
std::string union_expectation();

// The alternative index of tag `name`, compared byte for byte.
template <TaggedUnion U>
std::optional<std::size_t> find_tag(std::string_view name);

// Reads a tag value: a string naming an alternative. Fails with "invalid
// type: …, expected variant identifier" or the unknown-variant error.
template <TaggedUnion U>
DecodeResult<std::size_t> resolve_tag(const Node& tag, DecodeOptions options = {});

// Decodes alternative `index` of `U` from its body: an object of the members
// other than the tag, or an array of the elements after it. The body is read
// as buffered content, so left-over elements report "{n} elements in sequence".
template <TaggedUnion U>
DecodeResult<U> decode_alternative(std::size_t index, const Node& body, DecodeOptions options = {});

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

// The tag keys that a union body leaves out: its own union's, and those of
// the unions it is nested in when an alternative is itself a union.
struct SkippedKeys {
  std::string_view key;
  const SkippedKeys* outer = nullptr;
};

// Whether `key` is one of the tag keys in `skip`.
inline bool skipped(const SkippedKeys* skip, std::string_view key) {
  for (const SkippedKeys* s = skip; s != nullptr; s = s->outer) {
    if (same_key(s->key, key)) return true;
  }
  return false;
}

// Every reader below works on a tree it only looks at (`N` = `const Node`)
// or on one it takes apart (`N` = `Node`): texts, keys of free-form values
// and free-form values themselves are then moved out instead of copied, and
// the tree is left with its shape but emptied texts. One reading serves both,
// so the two cannot drift apart.
template <class N>
inline constexpr bool kTaking = !std::is_const_v<N>;

template <class N>
using MemberOf = std::conditional_t<kTaking<N>, Member, const Member>;

// A node's JSON value: moved out when the tree is taken apart.
template <class N>
nlohmann::json value_of(N& node) {
  if constexpr (kTaking<N>) {
    return support::json::to_value(std::move(node));
  } else {
    return support::json::to_value(node);
  }
}

// A record's members or elements as its decoder sees them: a whole object
// or array, or the body of a union, which leaves out the tag.
template <class N>
struct ObjectView {
  static constexpr bool taking = kTaking<N>;
  // All of `at`'s members, always: a union body leaves its tags out through
  // `skip`, and taking a record's unnamed members relies on the places here
  // being those in `at`.
  std::span<MemberOf<N>> members;
  const SkippedKeys* skip;  // the tag keys of the enclosing unions, if any
  N& at;                    // the whole object; errors about the record point here

  bool skips(std::string_view key) const { return skipped(skip, key); }
};

template <class N>
struct ArrayView {
  static constexpr bool taking = kTaking<N>;
  std::span<N> elements;
  N& at;
};

template <class N>
ObjectView<N> object_view(N& node) {
  return {node.members(), nullptr, node};
}

template <class N>
ArrayView<N> array_view(N& node) {
  return {node.elements(), node};
}

// Whether a member after `at` has the same key, so that with
// `RepeatedKeys::last_wins` the member at `at` does not count.
inline bool repeated_later(std::span<const Member> members, std::size_t at) {
  for (std::size_t i = at + 1; i < members.size(); ++i) {
    if (same_key(members[i].key, members[at].key)) return true;
  }
  return false;
}

// Takes out of `object` the members for which `keep(place, key)` holds, in
// their order, and drops the rest: the object's own vector, compacted, so no
// second one is filled. The object is left empty.
template <class Keep>
std::vector<Member> take_members(Node& object, const Keep& keep) {
  std::vector<Member>& all = object.members();
  std::size_t kept = 0;
  for (std::size_t place = 0; place < all.size(); ++place) {
    if (!keep(place, std::string_view(all[place].key))) continue;
    if (kept != place) {
      std::destroy_at(&all[kept]);
      std::construct_at(&all[kept], std::move(all[place]));
    }
    ++kept;
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  return std::move(all);
}

// Sets `out` to a node as a free-form value: kept as it is when the tree is
// taken apart, made into its JSON value now when the tree is only looked at.
template <class N>
void set_free_value(N& node, FreeValue& out) {
  if constexpr (kTaking<N>) {
    out.keep(std::move(node));
  } else {
    out = FreeValue(support::json::to_value(node));
  }
}

// The same for a union body, for its `Unknown`.
template <class N>
void set_free_value(const ObjectView<N>& view, FreeValue& out) {
  if (view.skip == nullptr) return set_free_value(view.at, out);
  if constexpr (kTaking<N>) {
    out.keep(Node::object(
        take_members(view.at, [&](std::size_t, std::string_view key) { return !view.skips(key); })));
  } else {
    nlohmann::json::object_t members;
    for (auto& member : view.members) {
      if (!view.skips(member.key)) members.insert_or_assign(member.key, value_of(member.value));
    }
    out = FreeValue(nlohmann::json(std::move(members)));
  }
}

template <class N>
void set_free_value(const ArrayView<N>& view, FreeValue& out) {
  if constexpr (kTaking<N>) {
    out.keep(Node::array(std::vector<Node>(std::make_move_iterator(view.elements.begin()),
                                           std::make_move_iterator(view.elements.end()))));
  } else {
    nlohmann::json::array_t elements;
    elements.reserve(view.elements.size());
    for (N& element : view.elements) elements.push_back(value_of(element));
    out = FreeValue(nlohmann::json(std::move(elements)));
  }
}

inline DecodeOptions buffered(DecodeOptions options) {
  options.excess = ExcessElements::in_sequence;
  return options;
}

template <class T, class N>
Status read(N& node, T& out, const DecodeOptions& options);

// What an object reader needs of one record's table, without its type.
// One loop then reads the members of every record, from a tree
// (record_object.cpp) or straight from the text (record_pull.cpp), and each
// record adds only its small field readers: agent output mixes many kinds of
// record, and a loop compiled per kind made the decoder's code half as large
// again.
template <class FieldReader>
struct FieldTable {
  std::span<const std::string_view> keys;     // in declaration order
  std::size_t (*find)(std::string_view key);  // the place of `key`, or `keys.size()`
  const FieldReader* fields;                  // one per key
  std::uint64_t required;                     // bit i: field i cannot be absent
  ExtraMembers* (*extra)(void* record);       // null when unknown keys are not kept
  bool deny_unknown;
};

template <class N>
using TreeFieldReader = Status (*)(N& node, void* record, bool again, const DecodeOptions& options);
template <class N>
using ObjectTable = FieldTable<TreeFieldReader<N>>;

// Reads the object form of the record at `record` over the members of
// `view` but those keyed in its `skip`.
template <class N>
Status read_object(const ObjectView<N>& view, void* record, const ObjectTable<N>& table,
                   const DecodeOptions& options);
extern template Status read_object(const ObjectView<const Node>&, void*,
                                   const ObjectTable<const Node>&, const DecodeOptions&);
extern template Status read_object(const ObjectView<Node>&, void*, const ObjectTable<Node>&,
                                   const DecodeOptions&);

// Field `I` of the record at `record`, made empty first when its key is met
// again: a nested record read again would keep what its earlier value set.
template <Record T, std::size_t I>
auto& nth_field(void* record, bool again) {
  auto& field = static_cast<T*>(record)->*(std::get<I>(Describe<T>::fields).member);
  if (again) field = std::remove_cvref_t<decltype(field)>{};
  return field;
}

template <Record T, std::size_t I, class N>
Status read_nth_field(N& node, void* record, bool again, const DecodeOptions& options) {
  return read(node, nth_field<T, I>(record, again), options);
}

// A record's field keys, in declaration order, their table, and which of
// them must be met.
template <Record T>
struct FieldKeys {
  static constexpr auto keys = field_keys<T>();
  static_assert(keys.size() <= 64, "a record of more than 64 fields");
  static constexpr KeyIndex<keys.size()> index{keys};
  static std::size_t find(std::string_view key) { return index.find(key); }
  static constexpr std::uint64_t required = [] {  // bit i: field i cannot be absent
    std::uint64_t mask = 0;
    for_each_index<keys.size()>([&](auto i) {
      if (field_required(std::get<i>(Describe<T>::fields))) mask |= std::uint64_t{1} << i;
      return true;
    });
    return mask;
  }();
};

using ExtraGetter = ExtraMembers* (*)(void* record);

template <Record T>
constexpr ExtraGetter extra_getter() {
  if constexpr (HasExtra<T>) {
    return [](void* record) { return &(static_cast<T*>(record)->*(Describe<T>::extra)); };
  } else {
    return nullptr;
  }
}

// Record `T`'s table, with `fields` as its field readers.
template <Record T, class FieldReader>
constexpr FieldTable<FieldReader> field_table(const FieldReader* fields) {
  return {
      .keys = FieldKeys<T>::keys,
      .find = &FieldKeys<T>::find,
      .fields = fields,
      .required = FieldKeys<T>::required,
      .extra = extra_getter<T>(),
      .deny_unknown = denies_unknown_fields<T>(),
  };
}

template <Record T, class N>
struct ObjectTableOf {
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TreeFieldReader<N>, sizeof...(I)>{
        &read_nth_field<T, I, N>...};
  }(std::make_index_sequence<field_count<T>()>{});
  static constexpr ObjectTable<N> table = field_table<T>(fields.data());
};

// The object form of a record over the members of `view` but those keyed in
// its `skip`.
template <Record T, class N>
Status read_record_object(const ObjectView<N>& view, T& out, const DecodeOptions& options) {
  return read_object(view, &out, ObjectTableOf<T, N>::table, options);
}

template <Record T, class N>
Status read_record_array(const ArrayView<N>& view, T& out, const DecodeOptions& options) {
  using D = Describe<T>;
  constexpr std::size_t n = field_count<T>();
  const std::size_t length = view.elements.size();
  Status status = outcome::success();
  for_each_index<n>([&](auto i) {
    const auto& field = std::get<i>(D::fields);
    if (i < length) {
      status = read(view.elements[i], out.*(field.member), options);
      return !status.has_error();
    }
    if (field.flags.defaulted) return true;
    status = too_few_elements(i, record_expectation<T>(), n, view.at, options);
    return false;
  });
  if (status.has_error()) return status;
  if (length > n) return too_many_elements(view.elements, n, view.at, options);
  return status;
}

template <Record T, class N>
Status read_record(N& node, T& out, const DecodeOptions& options) {
  if (node.is_object()) return read_record_object(object_view(node), out, options);
  if constexpr (array_form_allowed<T>()) {
    if (node.is_array()) return read_record_array(array_view(node), out, options);
  }
  return error_at(invalid_type(node, record_expectation<T>()), node, options);
}

template <TaggedUnion U, class N>
Status read_union_object(const ObjectView<N>& view, U& out, const DecodeOptions& options);
template <TaggedUnion U, class N>
Status read_union_array(const ArrayView<N>& view, U& out, const DecodeOptions& options);

template <class A, class N>
Status read_body(const ObjectView<N>& view, A& out, const DecodeOptions& options) {
  if constexpr (Record<A>) {
    return read_record_object(view, out, options);
  } else {
    return read_union_object(view, out, options);
  }
}

template <class A, class N>
Status read_body(const ArrayView<N>& view, A& out, const DecodeOptions& options) {
  if constexpr (Record<A>) {
    if constexpr (array_form_allowed<A>()) {
      return read_record_array(view, out, options);
    } else {
      return error_at(invalid_type(std::string_view("sequence"), record_expectation<A>()), view.at,
                      options);
    }
  } else {
    return read_union_array(view, out, options);
  }
}

// Decodes tagged alternative `index` from `body` into `out`, in place; on
// failure `out` holds a partly decoded alternative, for the caller to drop
// or replace.
template <TaggedUnion U, class Body>
Status read_alternative(std::size_t index, const Body& body, U& out, const DecodeOptions& options) {
  return with_index<tag_count<U>()>(index, [&](auto i) -> Status {
    return read_body(body, out.template emplace<i>(), buffered(options));
  });
}

// A lenient union whose alternative failed falls back to `Unknown`, the
// body as it came. A tree being taken apart no longer holds it whole, so
// there the failure stands, and the caller decodes an untouched tree.
template <TaggedUnion U, class Body>
Status fall_back_to_unknown(const Body& body, Status failed, U& out) {
  if constexpr (Body::taking) {
    if (failed.has_error()) return failed;
  }
  set_free_value(body, out.template emplace<tag_count<U>()>().value);
  return outcome::success();
}

// A lenient union's tag: a name, or an unsigned index into the names.
template <TaggedUnion U>
std::optional<std::size_t> lenient_tag(const Node& tag) {
  if (tag.is_string()) return find_tag<U>(tag.as_string());
  if (tag.kind() == Kind::unsigned_integer && tag.as_unsigned() < tag_count<U>()) {
    return static_cast<std::size_t>(tag.as_unsigned());
  }
  return std::nullopt;
}

// The tag member of a union's object form, found anywhere among the members
// `view` does not skip: the last one, as a JSON value keeps it; or, with
// `refuse_repeats`, the only one, resolved as it is met so that whichever
// fault comes first in the text is the one reported. Null when there is none.
struct FoundTag {
  const Node* node = nullptr;
  std::size_t index = 0;  // resolved only with `refuse_repeats`
};

template <TaggedUnion U, class N>
DecodeResult<FoundTag> find_tag_member(const ObjectView<N>& view, bool refuse_repeats,
                                       const DecodeOptions& options) {
  using D = Describe<U>;
  FoundTag found;
  for (const Member& member : view.members) {
    if (!same_key(member.key, D::tag_key) || view.skips(member.key)) continue;
    if (refuse_repeats) {
      if (found.node != nullptr) return error_at(duplicate_field(D::tag_key), member.value, options);
      TRY(found.index, resolve_tag<U>(member.value, options));
    }
    found.node = &member.value;
  }
  return found;
}

// The alternative that the tag of a strict union's object form names.
template <TaggedUnion U, class N>
DecodeResult<std::size_t> strict_tag_index(const ObjectView<N>& view, const DecodeOptions& options) {
  const bool refuse_repeats = options.repeated_keys == RepeatedKeys::refuse;
  TRY(const FoundTag tag, find_tag_member<U>(view, refuse_repeats, options));
  if (tag.node == nullptr) return error_at(missing_field(Describe<U>::tag_key), view.at, options);
  if (refuse_repeats) return tag.index;
  return resolve_tag<U>(*tag.node, options);
}

// The members of a union's object form: the tag anywhere, the rest its body.
template <TaggedUnion U, class N>
Status read_union_object(const ObjectView<N>& view, U& out, const DecodeOptions& options) {
  using D = Describe<U>;
  const SkippedKeys skip{D::tag_key, view.skip};
  const ObjectView<N> body{view.members, &skip, view.at};
  if constexpr (D::form == UnionForm::strict) {
    TRY(const std::size_t index, strict_tag_index<U>(view, options));
    return read_alternative(index, body, out, options);
  } else {
    TRY(const FoundTag tag, find_tag_member<U>(view, /*refuse_repeats=*/false, options));
    std::optional<std::size_t> found;
    if (tag.node != nullptr) found = lenient_tag<U>(*tag.node);
    if (!found) return fall_back_to_unknown(view, outcome::success(), out);
    Status status = read_alternative(*found, body, out, options);
    if (status.has_error()) return fall_back_to_unknown(view, std::move(status), out);
    return status;
  }
}

// The elements of a union's array form: the tag first, the rest its body.
template <TaggedUnion U, class N>
Status read_union_array(const ArrayView<N>& view, U& out, const DecodeOptions& options) {
  using D = Describe<U>;
  const ArrayView<N> body{view.elements.empty() ? view.elements : view.elements.subspan(1),
                          view.at};
  if constexpr (D::form == UnionForm::strict) {
    if (view.elements.empty()) return error_at(missing_field(D::tag_key), view.at, options);
    TRY(auto index, resolve_tag<U>(view.elements.front(), options));
    return read_alternative(index, body, out, options);
  } else {
    std::optional<std::size_t> found;
    if (!view.elements.empty()) found = lenient_tag<U>(view.elements.front());
    if (!found) return fall_back_to_unknown(view, outcome::success(), out);
    Status status = read_alternative(*found, body, out, options);
    if (status.has_error()) return fall_back_to_unknown(view, std::move(status), out);
    return status;
  }
}

template <TaggedUnion U, class N>
Status read_union(N& node, U& out, const DecodeOptions& options) {
  if (node.is_object()) return read_union_object(object_view(node), out, options);
  if (node.is_array()) return read_union_array(array_view(node), out, options);
  if constexpr (Describe<U>::form == UnionForm::strict) {
    return error_at(invalid_type(node, union_expectation<U>()), node, options);
  } else {
    set_free_value(node, out.template emplace<tag_count<U>()>().value);
    return outcome::success();
  }
}

template <Integer T>
Status read_integer(const Node& node, T& out, const DecodeOptions& options) {
  using limits = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<T>) {
    TRY(auto value, read_signed(node, limits::min(), limits::max(), integer_name<T>(), options));
    out = static_cast<T>(value);
  } else {
    TRY(auto value, read_unsigned(node, limits::max(), integer_name<T>(), options));
    out = static_cast<T>(value);
  }
  return outcome::success();
}

template <class T, class N>
Status read(N& node, T& out, const DecodeOptions& options) {
  if constexpr (std::is_same_v<T, std::string>) {
    if constexpr (kTaking<N>) {
      if (node.is_string()) {
        out = std::move(node.as_string());
        return outcome::success();
      }
    }
    return read_scalar(node, out, options);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value_of(node);
    return outcome::success();
  } else if constexpr (std::is_same_v<T, FreeValue>) {
    set_free_value(node, out);
    return outcome::success();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    return read_scalar(node, out, options);
  } else if constexpr (Integer<T>) {
    return read_integer(node, out, options);
  } else if constexpr (std::is_same_v<T, Unknown>) {
    set_free_value(node, out.value);
    return outcome::success();
  } else if constexpr (is_optional_v<T>) {
    if (node.is_null()) {
      out.reset();
      return outcome::success();
    }
    return read(node, out.emplace(), options);
  } else if constexpr (is_vector_v<T>) {
    if (!node.is_array()) return error_at(invalid_type(node, "a sequence"), node, options);
    out.clear();
    out.reserve(node.elements().size());
    for (N& element : node.elements()) {
      Status status = read(element, out.emplace_back(), options);
      if (status.has_error()) {
        if (options.paths) status.assume_error().inside_index(out.size() - 1);
        return status;
      }
    }
    return outcome::success();
  } else if constexpr (is_string_map_v<T>) {
    if (!node.is_object()) return error_at(invalid_type(node, "a map"), node, options);
    out.clear();
    auto& members = node.members();
    for (std::size_t at = 0; at < members.size(); ++at) {
      typename T::mapped_type value{};
      Status status = read(members[at].value, value, options);
      if (status.has_error()) {
        if (options.repeated_keys == RepeatedKeys::last_wins && repeated_later(members, at))
          continue;
        if (options.paths) status.assume_error().inside_key(members[at].key);
        return status;
      }
      out.insert_or_assign(members[at].key, std::move(value));
    }
    return outcome::success();
  } else if constexpr (Record<T>) {
    return read_record(node, out, options);
  } else if constexpr (TaggedUnion<T>) {
    return read_union(node, out, options);
  } else if constexpr (TextScalar<T>) {
    if (!node.is_string()) {
      return error_at(invalid_type(node, Describe<T>::text_expecting), node, options);
    }
    auto parsed = Describe<T>::parse_text(node.as_string());
    if (parsed.has_error())
      return error_at(std::move(parsed.assume_error().message), node, options);
    out = std::move(parsed).value();
    return outcome::success();
  } else {
    static_assert(dependent_false<T>, "no JSON reader for this field type");
  }
}

}  // namespace detail

template <class T>
DecodeResult<T> decode(const Node& node, DecodeOptions options) {
  T out{};
  TRY(detail::read(node, out, options));
  return out;
}

template <class T>
DecodeResult<T> decode_value(const nlohmann::json& value) {
  return decode<T>(from_value(value),
                   {.positions = false, .excess = ExcessElements::fewer_in_array});
}

template <class T>
DecodeResult<T> decode_text(std::string_view text, DecodeOptions options) {
  TRY(auto node, read(text));
  return decode<T>(node, options);
}

template <TaggedUnion U>
std::string union_expectation() {
  return "internally tagged enum " + std::string(Describe<U>::name);
}

template <TaggedUnion U>
std::optional<std::size_t> find_tag(std::string_view name) {
  static constexpr auto& tags = Describe<U>::tags;
  static constexpr detail::KeyIndex<tags.size()> tag_index{tags};
  const std::size_t index = tag_index.find(name);
  if (index == tags.size()) return std::nullopt;
  return index;
}

template <TaggedUnion U>
DecodeResult<std::size_t> resolve_tag(const Node& tag, DecodeOptions options) {
  if (!tag.is_string())
    return detail::error_at(invalid_type(tag, "variant identifier"), tag, options);
  if (auto index = find_tag<U>(tag.as_string())) return *index;
  return detail::error_at(unknown_variant(tag.as_string(), Describe<U>::tags), tag, options);
}

template <TaggedUnion U>
DecodeResult<U> decode_alternative(std::size_t index, const Node& body, DecodeOptions options) {
  U out{};
  if (index >= detail::tag_count<U>()) {
    return detail::error_at(
        "no alternative " + std::to_string(index) + " in " + std::string(Describe<U>::name), body,
        options);
  }
  if (body.is_object()) {
    TRY(detail::read_alternative(index, detail::object_view(body), out, options));
  } else if (body.is_array()) {
    TRY(detail::read_alternative(index, detail::array_view(body), out, options));
  } else {
    return detail::error_at(invalid_type(body, union_expectation<U>()), body, options);
  }
  return out;
}

}  // namespace support::json
