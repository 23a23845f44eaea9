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
//
// `pull_in_order` walks the text the same way but decides everything
// itself, in text order: the first failure met is the answer, with the
// message, path and position the tree decoder would give it, and whether it
// is the text's (no JSON, or past a limit) or the record's. So a value of the
// wrong type is refused before a syntax error after it is seen, and an array
// or object where a scalar, a list or a map belongs is refused at its
// bracket, before what it holds is read. A required field is missed only at
// its object's closing brace; a key met again is refused where its value
// starts; a key the record does not name has its value read as any JSON and
// dropped. Unions and the array form of records are read as whole trees
// first: a union's tag may follow its body, and the array form is a
// different record decoder. It is the reader of request bodies.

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

// Why an in-order read failed: `syntax` when the text is not one well-formed
// JSON value or breaks a limit of the reader, else the record's own error.
struct PullFailure {
  DecodeError error;
  bool syntax = false;
};
template <class T>
using PullResult = outcome::basic_result<T, PullFailure, outcome::policy::terminate>;

// Reads `text` as a `T` in text order, then checks that only whitespace
// follows. A record's field key met twice is always refused (in a map the
// later member replaces the earlier, as the tree decoder has it).
template <class T>
PullResult<T> pull_in_order(std::string_view text, DecodeOptions options = kTextOptions);

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

struct Pull {
  Pull(std::string_view text, const DecodeOptions& options, bool in_order = false)
      : reader(text), options(options), in_order(in_order) {}

  Reader reader;
  DecodeOptions options;
  // Every failure is this read's to report (`error`), none the tree's.
  bool in_order;
  // The text itself failed to read: reading part of it again cannot help.
  bool broken = false;
  DecodeError error;  // read in order: the first failure met

  // Notes a reader step's failure.
  bool read(bool done) {
    if (!done) {
      broken = true;
      if (in_order) error = reader.take_error();
    }
    return done;
  }
  // Read in order: fails with the record decoder's `message` at `at`.
  bool refuse(std::string message, Position at) {
    error = DecodeError{std::move(message), options.positions ? at : Position{}};
    return false;
  }
  bool refuse(DecodeError failure) {
    error = std::move(failure);
    return false;
  }
  // Read in order: notes that the failure lies beneath `key` / element `index`.
  void inside_key(std::string_view key) {
    if (in_order && !broken && options.paths) error.inside_key(key);
  }
  void inside_index(std::size_t index) {
    if (in_order && !broken && options.paths) error.inside_index(index);
  }
};

using PullFieldReader = bool (*)(Pull& pull, void* record, bool again);
using PullTable = FieldTable<PullFieldReader>;

// Reads the members of the object open at the reader into the record at
// `record`, after the first member when `first` is false. Keys in `skip`,
// the tags of the unions it is the body of, were read already: met again
// they are left to the tree. `at` is where the object starts, which a
// missing field is reported at.
bool pull_object(Pull& pull, void* record, const PullTable& table, const SkippedKeys* skip,
                 bool first, Position at);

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
  if (!pull.in_order) return !read(node, out, pull.options).has_error();
  // A tree taken apart can leave a lenient union inside no `Unknown` to
  // fall back to; an untouched one has it.
  Status status = outcome::success();
  if constexpr (Record<T> || TaggedUnion<T>) {
    status = read(std::as_const(node), out, pull.options);
  } else {
    status = read(node, out, pull.options);
  }
  return !status.has_error() || pull.refuse(std::move(status).assume_error());
}

// Whether a `T` may be any JSON value, an array or object of any content
// included.
template <class T>
inline constexpr bool kTakesAnyValue =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, FreeValue> || std::is_same_v<T, Unknown>;

// Read in order, the value at the reader as a `T` that takes no array or
// object there (a list where a string belongs, say): one is refused at its
// bracket, before what it holds is read, with what the tree decoder says of
// an empty one there. A scalar is read whole and decoded from its tree, as
// its message names it.
template <class T>
bool pull_scalar(Pull& pull, T& out) {
  const char next = pull.reader.peek();
  if (next == '[' || next == '{') {
    const Position at = pull.reader.next_position();
    const Node stand_in = next == '[' ? Node::array(std::vector<Node>{}, at)
                                      : Node::object(std::vector<Member>{}, at);
    Status status = read(stand_in, out, pull.options);
    if (status.has_error()) return pull.refuse(std::move(status).assume_error());
  }
  return pull_through_tree(pull, out);
}

template <TaggedUnion U>
bool pull_union_body(Pull& pull, U& out, const SkippedKeys* outer, bool first);

// The body of a union after its tag: alternative `A`.
template <class A>
bool pull_body(Pull& pull, A& out, const SkippedKeys* skip) {
  if constexpr (Record<A>) {
    return pull_object(pull, &out, PullTableOf<A>::table, skip, /*first=*/false, Position{});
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
    if (reader.peek() != '"') return pull.in_order && pull_scalar(pull, out);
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
    if (reader.peek() != '[') return pull.in_order && pull_scalar(pull, out);
    if (!pull.read(reader.open_container())) return false;
    out.clear();
    for (bool first = true;; first = false) {
      const Reader::Step step = reader.element_step(first);
      if (step == Reader::Step::close) return true;
      if (step == Reader::Step::fail) return pull.read(false);
      if (!pull_value(pull, out.emplace_back())) {
        pull.inside_index(out.size() - 1);
        return false;
      }
    }
  } else if constexpr (Record<T>) {
    const char next = reader.peek();
    if (next != '{') {
      if (pull.in_order && !(next == '[' && array_form_allowed<T>())) return pull_scalar(pull, out);
      return pull_through_tree(pull, out);
    }
    const Position at = pull.in_order ? reader.next_position() : Position{};
    if (!pull.read(reader.open_container())) return false;
    return pull_object(pull, &out, PullTableOf<T>::table, nullptr, /*first=*/true, at);
  } else if constexpr (TaggedUnion<T>) {
    if (pull.in_order) return pull_through_tree(pull, out);
    return pull_union(pull, out);
  } else if constexpr (is_string_map_v<T>) {
    if (!pull.in_order) return pull_through_tree(pull, out);
    if (reader.peek() != '{') return pull_scalar(pull, out);
    if (!pull.read(reader.open_container())) return false;
    out.clear();
    for (bool first = true;; first = false) {
      std::string_view name;
      const Reader::Step step = reader.member_step(first, name);
      if (step == Reader::Step::close) return true;
      if (step == Reader::Step::fail) return pull.read(false);
      std::string key(name);  // the view may not outlive the value's read
      typename T::mapped_type value{};
      if (!pull_value(pull, value)) {
        pull.inside_key(key);
        return false;
      }
      out.insert_or_assign(std::move(key), std::move(value));
    }
  } else {
    // Scalars and free-form values: their rules are the tree reader's.
    if constexpr (!kTakesAnyValue<T>) {
      if (pull.in_order) return pull_scalar(pull, out);
    }
    return pull_through_tree(pull, out);
  }
}

}  // namespace detail

template <class T>
bool pull_text(std::string_view text, T& out, const DecodeOptions& options) {
  detail::Pull pull(text, options);
  return detail::pull_value(pull, out) && pull.reader.finish().has_value();
}

template <class T>
PullResult<T> pull_in_order(std::string_view text, DecodeOptions options) {
  options.repeated_keys = RepeatedKeys::refuse;
  detail::Pull pull(text, options, /*in_order=*/true);
  T out{};
  if (!detail::pull_value(pull, out)) {
    return outcome::failure(PullFailure{std::move(pull.error), pull.broken});
  }
  if (auto end = pull.reader.finish(); end.has_error()) {
    return outcome::failure(PullFailure{std::move(end).assume_error(), true});
  }
  return out;
}

}  // namespace support::json
