#include "session-log/payload_reader.hpp"

#include <optional>
#include <utility>

#include "session-log/event_tables.hpp"
#include "support/json/error_text.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_stream.hpp"

namespace session_log {

namespace json = support::json;
using json::DecodeError;
using json::Node;

namespace {

constexpr std::string_view kTagKey = json::Describe<EventPayload>::tag_key;

auto fail(DecodeError error) { return support::outcome::failure(std::move(error)); }

// The object form whose tag is not its first member: every other member is
// kept whole until the tag is met and the closing brace read. `first_key` is
// the first member's key, already read.
DecodeResult<std::pair<std::size_t, Node>> read_object_form(json::Reader& reader,
                                                            std::string first_key) {
  std::optional<std::size_t> tag;
  std::vector<json::Member> members;
  std::optional<std::string> key(std::move(first_key));
  while (key) {
    if (*key == kTagKey) {
      if (tag) return fail(reader.error_here(json::duplicate_field(kTagKey)));
      BOOST_OUTCOME_TRY(auto node, reader.value());
      BOOST_OUTCOME_TRY(tag, json::resolve_tag<EventPayload>(node, {.positions = true}));
    } else {
      BOOST_OUTCOME_TRY(auto node, reader.value());
      members.push_back({std::move(*key), std::move(node)});
    }
    BOOST_OUTCOME_TRY(key, reader.next_key());
  }
  if (!tag) return fail(reader.error_here(json::missing_field(kTagKey)));
  return std::pair{*tag, Node::object(std::move(members))};
}

// The array form: the tag is the first element, the fields follow by position.
DecodeResult<std::pair<std::size_t, Node>> read_array_form(json::Reader& reader) {
  BOOST_OUTCOME_TRY(reader.begin_array());
  BOOST_OUTCOME_TRY(const bool has_tag, reader.next_element());
  if (!has_tag) return fail(reader.error_here(json::missing_field(kTagKey)));
  BOOST_OUTCOME_TRY(auto tag_node, reader.value());
  BOOST_OUTCOME_TRY(const std::size_t tag,
                    json::resolve_tag<EventPayload>(tag_node, {.positions = true}));
  std::vector<Node> elements;
  for (;;) {
    BOOST_OUTCOME_TRY(const bool more, reader.next_element());
    if (!more) break;
    BOOST_OUTCOME_TRY(auto node, reader.value());
    elements.push_back(std::move(node));
  }
  return std::pair{tag, Node::array(std::move(elements))};
}

}  // namespace

DecodeResult<EventPayload> read_payload(json::Reader& reader) {
  const std::optional<char> first = reader.peek_value_start();
  if (!first) return fail(reader.error_here("EOF while parsing a value"));

  std::pair<std::size_t, Node> tagged;
  if (*first == '{') {
    BOOST_OUTCOME_TRY(reader.begin_object());
    BOOST_OUTCOME_TRY(auto key, reader.next_key());
    if (!key) return fail(reader.error_here(json::missing_field(kTagKey)));
    if (*key == kTagKey) {
      // The form every payload is written in: the fields are decoded as
      // they are read, with no tree of the body in between.
      BOOST_OUTCOME_TRY(auto node, reader.value());
      BOOST_OUTCOME_TRY(const std::size_t tag,
                        json::resolve_tag<EventPayload>(node, {.positions = true}));
      return json::read_body_after_tag<EventPayload>(reader, tag);
    }
    BOOST_OUTCOME_TRY(tagged, read_object_form(reader, std::move(*key)));
  } else if (*first == '[') {
    BOOST_OUTCOME_TRY(tagged, read_array_form(reader));
  } else {
    // A scalar is read whole first, so that a malformed one reports its syntax error.
    BOOST_OUTCOME_TRY(auto node, reader.value());
    return fail(DecodeError{json::invalid_type(node, json::union_expectation<EventPayload>()),
                            node.position()});
  }
  // Field errors carry no position: they are about the buffered body.
  return json::decode_alternative<EventPayload>(tagged.first, tagged.second);
}

DecodeResult<EventPayload> read_payload(std::string_view text) {
  json::Reader reader(text);
  BOOST_OUTCOME_TRY(auto payload, read_payload(reader));
  BOOST_OUTCOME_TRY(reader.finish());
  return payload;
}

DecodeResult<EventPayload> payload_from_value(const nlohmann::json& value) {
  return json::decode_value<EventPayload>(value);
}

DecodeResult<LogEvent> event_from_value(const nlohmann::json& value) {
  return json::decode_value<LogEvent>(value);
}

DecodeResult<std::vector<SessionCron>> crons_from_value(const nlohmann::json& value) {
  return json::decode_value<std::vector<SessionCron>>(value);
}

}  // namespace session_log
