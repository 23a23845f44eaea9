#include "session-log/event_writer.hpp"

#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

#include "session-log/event_tables.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_encode.hpp"

namespace session_log {

namespace json = support::json;

namespace {

// Whether `value` opens at most `levels` levels of arrays and objects. The
// recursion stops at the budget, so a hostile, very deep value costs no more
// stack than an acceptable one.
bool nests_within(const nlohmann::json& value, int levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  // The containers' own iterators: nlohmann's generic iterator costs as much
  // again as writing the value.
  if (value.is_array()) {
    for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
      if (element.is_structured() && !nests_within(element, levels - 1)) return false;
    }
    return true;
  }
  for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
    if (member.is_structured() && !nests_within(member, levels - 1)) return false;
  }
  return true;
}

// The payload object is the reader's first level, so the free-form values of
// its fields may open one level fewer than the reader's limit.
constexpr int kFieldValueLevels = json::Reader::kMaxDepth - 1;

template <class T>
bool field_readable(const T& value) {
  if constexpr (std::is_same_v<T, json::FreeValue>) {
    return nests_within(value.get(), kFieldValueLevels);
  } else if constexpr (std::is_same_v<T, std::optional<json::FreeValue>>) {
    return !value || nests_within(value->get(), kFieldValueLevels);
  } else {
    return true;  // strings, numbers, flags and lists of them stay within three levels
  }
}

bool readable_back(const EventPayload& payload) {
  return std::visit(
      [](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        return std::apply(
            [&](const auto&... fields) {
              return (field_readable(variant.*(fields.member)) && ...);
            },
            json::Describe<V>::fields);
      },
      static_cast<const PayloadVariant&>(payload));
}

}  // namespace

void write_payload(std::string& out, const EventPayload& payload) { json::encode(out, payload); }

std::string payload_text(const EventPayload& payload) {
  std::string out;
  write_payload(out, payload);
  return out;
}

support::Result<void> write_payload_for_store(std::string& out, const EventPayload& payload) {
  if (!readable_back(payload)) {
    return support::failure(
        support::Error("its JSON values nest deeper than the reader's limit of " +
                       std::to_string(json::Reader::kMaxDepth) + " levels")
            .context("failed to serialize payload"));
  }
  write_payload(out, payload);
  return support::success();
}

support::Result<std::string> payload_text_for_store(const EventPayload& payload) {
  std::string out;
  TRY(write_payload_for_store(out, payload));
  return out;
}

void write_event(std::string& out, const LogEvent& event) { json::encode(out, event); }

void write_events(std::string& out, std::span<const LogEvent> events) {
  out.push_back('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_event(out, events[i]);
  }
  out.push_back(']');
}

nlohmann::json payload_value(const EventPayload& payload) { return json::encode_value(payload); }

nlohmann::json event_value(const LogEvent& event) { return json::encode_value(event); }

}  // namespace session_log
