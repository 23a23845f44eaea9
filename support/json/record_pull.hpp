#pragma once
// Decoding a record straight from its text, without a tree in between.
//
// `pull_text` walks the text with the reader and fills the record as it
// goes: texts are read into the fields that keep them, and only free-form
// members and unknown keys are read as trees. That is the common shape of
// agent output and of stored events, and there it costs little more than
// reading the tree alone.
//
// It gives exactly the outcome of decoding the text's tree with the same
// options, or reports that it cannot: every rule that needs the whole object
// (a union's tag after other members, a key met again where that may matter,
// a failure of any kind) is left to the tree decoder. A union then reads its
// own value again as a tree and decodes that (lenient unions first by taking
// the tree apart, then, if that fails, from an untouched one), so one odd
// member costs one subtree read twice, not the whole text. What no union
// settles makes `pull_text` return false, and the caller decodes the text's
// tree itself.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"

namespace support::json {

// Fills `out`, a fresh value, from `text`, as decoding the text's tree into
// it with `options` would; true when done. False when the tree decoder must
// decide (a syntax error among others); `out` then holds a partial value
// for the caller to replace.
template <class T>
bool pull_text(std::string_view text, T& out, const DecodeOptions& options);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

struct Pull {
  Pull(std::string_view text, const DecodeOptions& options) : reader(text), options(options) {}

  Reader reader;
  DecodeOptions options;
  // The text itself failed to read: reading part of it again cannot help.
  bool broken = false;

  // Notes a reader step's failure.
  bool read(bool done) {
    broken |= !done;
    return done;
  }
};

using PullFieldReader = bool (*)(Pull& pull, void* record, bool again);
using PullTable = FieldTable<PullFieldReader>;

// Reads the members of the object open at the reader into the record at
// `record`, after the first member when `first` is false. Keys in `skip`,
// the tags of the unions it is the body of, were read already: met again
// they are left to the tree.
bool pull_object(Pull& pull, void* record, const PullTable& table, const SkippedKeys* skip,
                 bool first);

template <class T>
bool pull_value(Pull& pull, T& out);

template <Record T, std::size_t I>
bool pull_nth_field(Pull& pull, void* record, bool again) {
  return pull_value(pull, nth_field<T, I>(record, again));
}

template <Record T>
struct PullTableOf {
  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PullFieldReader, sizeof...(I)>{&pull_nth_field<T, I>...};
  }(std::make_index_sequence<field_count<T>()>{});
  static constexpr PullTable table = field_table<T>(fields.data());
};

// The value at the reader, read as a tree and decoded from it, taking it
// apart.
template <class T>
bool pull_through_tree(Pull& pull, T& out) {
  Node node;
  if (!pull.read(pull.reader.read_value(node))) return false;
  return !read(node, out, pull.options).has_error();
}

template <TaggedUnion U>
bool pull_union_body(Pull& pull, U& out, const SkippedKeys* outer, bool first);

// The body of a union after its tag: alternative `A`.
template <class A>
bool pull_body(Pull& pull, A& out, const SkippedKeys* skip) {
  if constexpr (Record<A>) {
    return pull_object(pull, &out, PullTableOf<A>::table, skip, /*first=*/false);
  } else {
    return pull_union_body(pull, out, skip, /*first=*/false);
  }
}

// A union's object form whose tag is its next member, a name given as a
// plain string: the common case, read straight. Anything else goes to the
// tree.
template <TaggedUnion U>
bool pull_union_body(Pull& pull, U& out, const SkippedKeys* outer, bool first) {
  using D = Describe<U>;
  std::string_view key;
  const Reader::Step step = pull.reader.member_step(first, key);
  if (step == Reader::Step::fail) return pull.read(false);
  if (step == Reader::Step::close) return false;  // no tag at all
  if (!same_key(key, D::tag_key) || skipped(outer, key)) return false;
  if (pull.reader.peek() != '"') return false;
  std::string_view name;
  if (!pull.read(pull.reader.read_string_view(name))) return false;
  const std::optional<std::size_t> index = find_tag<U>(name);
  if (!index) return false;
  const SkippedKeys skip{D::tag_key, outer};
  return with_index<tag_count<U>()>(
      *index, [&](auto i) { return pull_body(pull, out.template emplace<i>(), &skip); });
}

// A union standing as a value of its own: read straight where it can be,
// else read again as a tree from where it starts.
template <TaggedUnion U>
bool pull_union(Pull& pull, U& out) {
  const Reader::Mark start = pull.reader.mark();
  if (pull.reader.peek() == '{') {
    if (!pull.read(pull.reader.open_container())) return false;
    if (pull_union_body(pull, out, nullptr, /*first=*/true)) return true;
    if (pull.broken) return false;
  }
  // Each way of decoding a union makes its alternative afresh.
  pull.reader.rewind(start);
  if (pull_through_tree(pull, out)) return true;
  if constexpr (Describe<U>::form == UnionForm::lenient) {
    // Taking the tree apart leaves a failed alternative no `Unknown` to fall
    // back to; an untouched tree has it.
    if (pull.broken) return false;
    pull.reader.rewind(start);
    Node node;
    if (!pull.read(pull.reader.read_value(node))) return false;
    return !read(std::as_const(node), out, pull.options).has_error();
  }
  return false;
}

template <class T>
bool pull_value(Pull& pull, T& out) {
  Reader& reader = pull.reader;
  if constexpr (std::is_same_v<T, std::string>) {
    if (reader.peek() != '"') return false;
    return pull.read(reader.read_string(out));
  } else if constexpr (is_optional_v<T>) {
    if (reader.peek() == 'n') {
      Node null;
      if (!pull.read(reader.read_value(null))) return false;
      out.reset();
      return true;
    }
    return pull_value(pull, out.emplace());
  } else if constexpr (is_vector_v<T>) {
    if (reader.peek() != '[') return false;
    if (!pull.read(reader.open_container())) return false;
    out.clear();
    for (bool first = true;; first = false) {
      const Reader::Step step = reader.element_step(first);
      if (step == Reader::Step::close) return true;
      if (step == Reader::Step::fail) return pull.read(false);
      if (!pull_value(pull, out.emplace_back())) return false;
    }
  } else if constexpr (Record<T>) {
    if (reader.peek() != '{') return pull_through_tree(pull, out);
    if (!pull.read(reader.open_container())) return false;
    return pull_object(pull, &out, PullTableOf<T>::table, nullptr, /*first=*/true);
  } else if constexpr (TaggedUnion<T>) {
    return pull_union(pull, out);
  } else {
    // Scalars and free-form values: their rules are the tree reader's.
    return pull_through_tree(pull, out);
  }
}

}  // namespace detail

template <class T>
bool pull_text(std::string_view text, T& out, const DecodeOptions& options) {
  detail::Pull pull(text, options);
  return detail::pull_value(pull, out) && pull.reader.finish().has_value();
}

}  // namespace support::json
