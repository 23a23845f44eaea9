#pragma once
// Reading a query string into its record (query_records.hpp), with the
// rejection "Failed to deserialize query string: {detail}" (400).
//
// The query is read as form pairs: split at `&`, each at its first `=` (none:
// the value is empty), names and values percent-decoded with `+` as a space.
// Names the record does not know are skipped; a name given twice is refused
// ("duplicate field `x`"), a required one missing too ("missing field `x`").
// A string takes the value as it is; an integer takes decimal digits after
// one optional `+` (or `-` for a signed one) and nothing else, not even a
// space, with the messages "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type"
// and "number too small to fit in target type"; a UUID takes any of its four
// forms. A value's failure names the parameter: "limit: invalid digit found
// in string".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "darezazivuv/api/responses.hpp"
#include "support/json/error_text.hpp"
#include "support/json/record.hpp"
#include "support/json/record_traits.hpp"
#include "support/json/uuid_text.hpp"

namespace darezazivuv::api {

struct QueryPair {
  std::string name;
  std::string value;
};

// The form pairs of `query`, decoded, in order.
std::vector<QueryPair> query_pairs(std::string_view query);

// `text` percent-decoded (`plus_is_space`: `+` as a space, as in a form),
// ill-formed UTF-8 replaced; a `%` not followed by two hex digits stays.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Reads a decimal integer as the query allows it; the message on failure.
std::optional<std::string> parse_query_integer(std::string_view text, std::int64_t& out);
std::optional<std::string> parse_query_integer(std::string_view text, std::uint64_t& out);

// The 400 answer for a query that does not fit its record; `path` names the
// parameter, empty for a failure of the query as a whole.
ErrorAnswer query_rejection(std::string_view path, std::string_view message);

// Reads `query` into a `T`, or says why not.
template <support::json::Record T>
std::variant<T, ErrorAnswer> decode_query(std::string_view query);

// ---------------------------------------------------------------------------
// Implementation.

namespace query_detail {

inline std::optional<std::string> read_value(std::string_view text, std::string& out) {
  out = text;
  return std::nullopt;
}
inline std::optional<std::string> read_value(std::string_view text, std::int64_t& out) {
  return parse_query_integer(text, out);
}
inline std::optional<std::string> read_value(std::string_view text, std::uint64_t& out) {
  return parse_query_integer(text, out);
}
inline std::optional<std::string> read_value(std::string_view text, support::Uuid& out) {
  auto parsed = support::json::Describe<support::Uuid>::parse_text(text);
  if (parsed.has_error()) return std::move(parsed.assume_error().message);
  out = parsed.value();
  return std::nullopt;
}
template <class E>
std::optional<std::string> read_value(std::string_view text, std::optional<E>& out) {
  return read_value(text, out.emplace());
}

}  // namespace query_detail

template <support::json::Record T>
std::variant<T, ErrorAnswer> decode_query(std::string_view query) {
  namespace json = support::json;
  using D = json::Describe<T>;
  constexpr std::size_t n = json::detail::field_count<T>();
  static constexpr auto keys = json::detail::field_keys<T>();
  T out{};
  std::uint64_t seen = 0;
  for (const QueryPair& pair : query_pairs(query)) {
    std::size_t index = 0;
    while (index < n && keys[index] != pair.name) ++index;
    if (index == n) continue;
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return query_rejection("", json::duplicate_field(pair.name));
    seen |= bit;
    std::optional<std::string> failed;
    json::detail::with_index<n>(index, [&](auto i) {
      failed = query_detail::read_value(pair.value, out.*(std::get<i>(D::fields).member));
    });
    if (failed) return query_rejection(pair.name, *failed);
  }
  std::optional<ErrorAnswer> missing;
  json::detail::for_each_index<n>([&](auto i) {
    const auto& field = std::get<i>(D::fields);
    if ((seen & (std::uint64_t{1} << i)) != 0 || !json::detail::field_required(field)) return true;
    missing = query_rejection("", json::missing_field(field.key));
    return false;
  });
  if (missing) return *missing;
  return out;
}

}  // namespace darezazivuv::api
