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

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "support/json/convert.hpp"
#include "support/json/error_text.hpp"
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

// A record's members or elements as its decoder sees them: a whole object
// or array, or the body of a union, which leaves out the tag.
struct ObjectView {
  std::span<const Member> members;
  const std::string_view* skip;  // the tag key of the enclosing union, if any
  const Node& at;                // where errors about the whole record point
};

struct ArrayView {
  std::span<const Node> elements;
  const Node& at;
};

inline DecodeOptions buffered(DecodeOptions options) {
  options.excess = ExcessElements::in_sequence;
  return options;
}

template <class T>
Status read(const Node& node, T& out, const DecodeOptions& options);

// A field read from a node that is being taken apart: its texts are moved
// out, not copied, free-form values included. Other kinds of fields are read
// as `read` reads them.
template <class F>
Status take_field(Node& node, F& out, const DecodeOptions& options) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (node.is_string()) {
      out = std::move(node.as_string());
      return outcome::success();
    }
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    if (node.is_string()) {
      out.emplace(std::move(node.as_string()));
      return outcome::success();
    }
  } else if constexpr (std::is_same_v<F, nlohmann::json>) {
    out = to_value(std::move(node));
    return outcome::success();
  } else if constexpr (std::is_same_v<F, std::optional<nlohmann::json>>) {
    if (node.is_null()) {
      out.reset();
    } else {
      out.emplace(to_value(std::move(node)));
    }
    return outcome::success();
  }
  return read(node, out, options);
}

// The object form of a record over `members` but the one keyed `skip`, if
// any; `at` is where errors about the whole record point. With mutable
// members (`M` = `Member`) the tree is taken apart on the way.
template <Record T, class M>
Status read_record_members(std::span<M> members, const std::string_view* skip, const Node& at,
                           T& out, const DecodeOptions& options) {
  using D = Describe<T>;
  constexpr bool taking = !std::is_const_v<M>;
  constexpr std::size_t n = field_count<T>();
  static constexpr auto keys = field_keys<T>();
  std::array<bool, n> seen{};
  if constexpr (HasExtra<T>) out.*(D::extra) = nlohmann::json::object();
  for (M& member : members) {
    if (skip != nullptr && member.key == *skip) continue;
    const std::size_t index = field_index<T>(member.key);
    if (index == n) {
      if constexpr (denies_unknown_fields<T>()) {
        return error_at(unknown_field(member.key, keys), member.value, options);
      } else if constexpr (HasExtra<T> && taking) {
        (out.*(D::extra))[member.key] = to_value(std::move(member.value));
      } else if constexpr (HasExtra<T>) {
        (out.*(D::extra))[member.key] = to_value(member.value);
      }
      continue;
    }
    if (seen[index]) return error_at(duplicate_field(member.key), member.value, options);
    seen[index] = true;
    Status status = outcome::success();
    for_each_index<n>([&](auto i) {
      if (i != index) return true;
      auto& field = out.*(std::get<i>(D::fields).member);
      if constexpr (taking) {
        status = take_field(member.value, field, options);
      } else {
        status = read(member.value, field, options);
      }
      return false;
    });
    if (status.has_error()) return status;
  }
  if (const auto missing = first_missing_field<T>(seen)) {
    return error_at(missing_field(*missing), at, options);
  }
  return outcome::success();
}

template <Record T>
Status read_record_object(const ObjectView& view, T& out, const DecodeOptions& options) {
  return read_record_members(view.members, view.skip, view.at, out, options);
}

template <Record T>
Status read_record_array(const ArrayView& view, T& out, const DecodeOptions& options) {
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

template <Record T>
Status read_record(const Node& node, T& out, const DecodeOptions& options) {
  if (node.is_object())
    return read_record_object(ObjectView{node.members(), nullptr, node}, out, options);
  if constexpr (array_form_allowed<T>()) {
    if (node.is_array()) return read_record_array(ArrayView{node.elements(), node}, out, options);
  }
  return error_at(invalid_type(node, record_expectation<T>()), node, options);
}

template <TaggedUnion U>
Status read_union(const Node& node, U& out, const DecodeOptions& options);

// A union body rebuilt as a tree of its own, for an alternative that is
// itself a union and so looks for its own tag among the members.
inline Node body_node(const ObjectView& view) {
  std::vector<Member> members;
  for (const Member& member : view.members) {
    if (view.skip == nullptr || member.key != *view.skip) members.push_back(member);
  }
  return Node::object(std::move(members), view.at.position());
}

inline Node body_node(const ArrayView& view) {
  return Node::array({view.elements.begin(), view.elements.end()}, view.at.position());
}

template <class A>
Status read_body(const ObjectView& view, A& out, const DecodeOptions& options) {
  if constexpr (Record<A>) {
    return read_record_object(view, out, options);
  } else {
    return read_union(body_node(view), out, options);
  }
}

template <class A>
Status read_body(const ArrayView& view, A& out, const DecodeOptions& options) {
  if constexpr (Record<A>) {
    if constexpr (array_form_allowed<A>()) {
      return read_record_array(view, out, options);
    } else {
      return error_at(invalid_type(std::string_view("sequence"), record_expectation<A>()), view.at,
                      options);
    }
  } else {
    return read_union(body_node(view), out, options);
  }
}

// Decodes tagged alternative `index` from `body`; `out` is left alone on failure.
template <TaggedUnion U, class Body>
Status read_alternative(std::size_t index, const Body& body, U& out, const DecodeOptions& options) {
  Status status = outcome::success();
  for_each_index<tag_count<U>()>([&](auto i) {
    if (i != index) return true;
    alternative_t<U, i> value{};
    status = read_body(body, value, buffered(options));
    if (!status.has_error()) out.template emplace<i>(std::move(value));
    return false;
  });
  return status;
}

template <TaggedUnion U>
Status read_strict_union(const Node& node, U& out, const DecodeOptions& options) {
  using D = Describe<U>;
  if (node.is_object()) {
    const Node* tag = nullptr;
    std::size_t index = 0;
    for (const Member& member : node.members()) {
      if (member.key != D::tag_key) continue;
      if (tag != nullptr) return error_at(duplicate_field(D::tag_key), member.value, options);
      tag = &member.value;
      TRY(index, resolve_tag<U>(member.value, options));
    }
    if (tag == nullptr) return error_at(missing_field(D::tag_key), node, options);
    return read_alternative(index, ObjectView{node.members(), &D::tag_key, node}, out, options);
  }
  if (node.is_array()) {
    const auto& elements = node.elements();
    if (elements.empty()) return error_at(missing_field(D::tag_key), node, options);
    TRY(auto index, resolve_tag<U>(elements.front(), options));
    auto body = std::span<const Node>(elements).subspan(1);
    return read_alternative(index, ArrayView{body, node}, out, options);
  }
  return error_at(invalid_type(node, union_expectation<U>()), node, options);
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

template <TaggedUnion U>
bool try_tagged(const Node& node, U& out, const DecodeOptions& options) {
  using D = Describe<U>;
  if (node.is_object()) {
    const Node* tag = nullptr;
    for (const Member& member : node.members()) {
      if (member.key == D::tag_key) tag = &member.value;  // the last one, as a JSON value keeps it
    }
    if (tag == nullptr) return false;
    auto index = lenient_tag<U>(*tag);
    if (!index) return false;
    return !read_alternative(*index, ObjectView{node.members(), &D::tag_key, node}, out, options)
                .has_error();
  }
  if (node.is_array() && !node.elements().empty()) {
    auto index = lenient_tag<U>(node.elements().front());
    if (!index) return false;
    auto body = std::span<const Node>(node.elements()).subspan(1);
    return !read_alternative(*index, ArrayView{body, node}, out, options).has_error();
  }
  return false;
}

template <TaggedUnion U>
Status read_union(const Node& node, U& out, const DecodeOptions& options) {
  if constexpr (Describe<U>::form == UnionForm::strict) {
    return read_strict_union(node, out, options);
  } else {
    if (!try_tagged(node, out, options))
      out.template emplace<tag_count<U>()>(Unknown{to_value(node)});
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

template <class T>
Status read(const Node& node, T& out, const DecodeOptions& options) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, double> || std::is_same_v<T, nlohmann::json>) {
    return read_scalar(node, out, options);
  } else if constexpr (Integer<T>) {
    return read_integer(node, out, options);
  } else if constexpr (std::is_same_v<T, Unknown>) {
    out.value = to_value(node);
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
    for (const Node& element : node.elements()) {
      typename T::value_type value{};
      TRY(read(element, value, options));
      out.push_back(std::move(value));
    }
    return outcome::success();
  } else if constexpr (is_string_map_v<T>) {
    if (!node.is_object()) return error_at(invalid_type(node, "a map"), node, options);
    out.clear();
    for (const Member& member : node.members()) {
      typename T::mapped_type value{};
      TRY(read(member.value, value, options));
      out.insert_or_assign(member.key, std::move(value));
    }
    return outcome::success();
  } else if constexpr (Record<T>) {
    return read_record(node, out, options);
  } else if constexpr (TaggedUnion<T>) {
    return read_union(node, out, options);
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
  const auto& tags = Describe<U>::tags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == name) return i;
  }
  return std::nullopt;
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
    TRY(detail::read_alternative(index, detail::ObjectView{body.members(), nullptr, body}, out,
                                 options));
  } else if (body.is_array()) {
    TRY(detail::read_alternative(index, detail::ArrayView{body.elements(), body}, out, options));
  } else {
    return detail::error_at(invalid_type(body, union_expectation<U>()), body, options);
  }
  return out;
}

}  // namespace support::json
