#pragma once
// The generic record writer: writes any described record or tagged union
// (record.hpp) as compact JSON text or as a `nlohmann::json` value.
//
// A record is `{` its fields in declaration order, by their write policies,
// then the members of `extra`, `}`. A union writes its tag member first and
// then the members of the alternative; `Unknown` writes the value it holds.
// Doubles that are not finite are written as null.

#include <cmath>
#include <string>
#include <string_view>

#include "support/json/number_text.hpp"
#include "support/json/record.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/record_traits.hpp"
#include "support/json/writer.hpp"

namespace support::json {

// Appends the JSON text of `value` to `out`.
template <class T>
void encode(std::string& out, const T& value);

// The JSON text of `value` as a new string.
template <class T>
std::string encode(const T& value);

// The in-memory JSON value of `value`, holding exactly the members of its text.
template <class T>
nlohmann::json encode_value(const T& value);

// The tag of the alternative that `value` holds; empty for `Unknown`.
template <TaggedUnion U>
std::string_view tag_of(const U& value);

namespace detail {

template <class T>
void write_value(std::string& out, const T& value);
template <class T>
nlohmann::json build_value(const T& value);

// Whether a field marked `omit_when_default` holds its default.
template <class T>
bool holds_default(const T& value) {
  if constexpr (is_vector_v<T>) {
    return value.empty();
  } else {
    return equal_value(value, T{});
  }
}

// Calls `put(key, value)` for each member that a record writes, in order:
// its fields by their write policies (an absent optional as nullptr when it
// is written as null), then the members of `extra`.
template <Record T, class Put>
void for_each_member(const T& record, Put&& put) {
  using D = Describe<T>;
  for_each_index<field_count<T>()>([&](auto i) {
    const auto& field = std::get<i>(D::fields);
    const auto& value = record.*(field.member);
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (is_optional_v<V>) {
      if (value.has_value()) {
        put(field.key, *value);
      } else if (field.flags.null_when_absent) {
        put(field.key, nullptr);
      }
    } else if (!field.flags.omit_when_default || !holds_default(value)) {
      put(field.key, value);
    }
    return true;
  });
  if constexpr (HasExtra<T>) {
    for (const auto& [key, value] : record.*(D::extra)) put(std::string_view(key), value);
  }
}

// The members of a union: the tag first, then the alternative's own
// members; an `Unknown` alternative gives the members of the object it holds.
template <TaggedUnion U, class Put>
void for_each_union_member(const U& value, Put&& put) {
  using D = Describe<U>;
  const auto& variant = variant_base(value);
  for_each_index<std::variant_size_v<variant_of_t<U>>>([&](auto i) {
    if (i != variant.index()) return true;
    const auto& alternative = std::get<i>(variant);
    using A = std::remove_cvref_t<decltype(alternative)>;
    if constexpr (std::is_same_v<A, Unknown>) {
      if (const nlohmann::json& body = alternative.value; body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) {
          put(std::string_view(it.key()), it.value());
        }
      }
    } else {
      put(D::tag_key, D::tags[i]);
      if constexpr (Record<A>) {
        for_each_member(alternative, put);
      } else {
        for_each_union_member(alternative, put);
      }
    }
    return false;
  });
}

template <TaggedUnion U>
const Unknown* unknown_of(const U& value) {
  if constexpr (Describe<U>::form == UnionForm::lenient) {
    return std::get_if<Unknown>(&variant_base(value));
  } else {
    return nullptr;
  }
}

template <class T>
void write_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    append_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      append_signed(out, value);
    } else {
      append_unsigned(out, value);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    append_double(out, value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    write(out, value);
  } else if constexpr (std::is_same_v<T, FreeValue>) {
    write(out, value);
  } else if constexpr (std::is_same_v<T, Unknown>) {
    write(out, value.value);
  } else if constexpr (is_optional_v<T>) {
    if (value.has_value()) {
      write_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector_v<T>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (Record<T> || TaggedUnion<T>) {
    if constexpr (TaggedUnion<T>) {
      if (const Unknown* unknown = unknown_of(value)) return write(out, unknown->value);
    }
    out += '{';
    bool first = true;
    auto put = [&](std::string_view key, const auto& member) {
      if (!first) out += ',';
      first = false;
      append_key(out, key);
      write_value(out, member);
    };
    if constexpr (Record<T>) {
      for_each_member(value, put);
    } else {
      for_each_union_member(value, put);
    }
    out += '}';
  } else {
    static_assert(dependent_false<T>, "no JSON writer for this field type");
  }
}

template <class T>
nlohmann::json build_value(const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    // As the text form writes it.
    if (!std::isfinite(value)) return nullptr;
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, FreeValue>) {
    return value.get();
  } else if constexpr (std::is_same_v<T, Unknown>) {
    return value.value.get();
  } else if constexpr (is_optional_v<T>) {
    if (!value.has_value()) return nullptr;
    return build_value(*value);
  } else if constexpr (is_vector_v<T>) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : value) array.push_back(build_value(element));
    return array;
  } else if constexpr (Record<T> || TaggedUnion<T>) {
    if constexpr (TaggedUnion<T>) {
      if (const Unknown* unknown = unknown_of(value)) return unknown->value;
    }
    nlohmann::json object = nlohmann::json::object();
    auto put = [&](std::string_view key, const auto& member) {
      object[std::string(key)] = build_value(member);
    };
    if constexpr (Record<T>) {
      for_each_member(value, put);
    } else {
      for_each_union_member(value, put);
    }
    return object;
  } else {
    static_assert(dependent_false<T>, "no JSON writer for this field type");
  }
}

}  // namespace detail

template <class T>
void encode(std::string& out, const T& value) {
  detail::write_value(out, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  detail::write_value(out, value);
  return out;
}

template <class T>
nlohmann::json encode_value(const T& value) {
  return detail::build_value(value);
}

template <TaggedUnion U>
std::string_view tag_of(const U& value) {
  const auto& variant = detail::variant_base(value);
  if (variant.index() >= detail::tag_count<U>()) return {};
  return Describe<U>::tags[variant.index()];
}

}  // namespace support::json
