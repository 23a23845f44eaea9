#include "session-log/payload_reader.hpp"

#include <optional>
#include <utility>

#include "session-log/event_tables.hpp"
#include "support/json/error_text.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"
#include "support/json/record_pull.hpp"

namespace session_log {

namespace json = support::json;
using json::DecodeError;
using json::Node;

namespace {

constexpr std::string_view kTagKey = json::Describe<EventPayload>::tag_key;

auto fail(DecodeError error) { return support::outcome::failure(std::move(error)); }

// The object form: the tag may stand anywhere, so every other member is kept
// whole until the closing brace.
DecodeResult<std::pair<std::size_t, Node>> read_object_form(json::Reader& reader) {
  BOOST_OUTCOME_TRY(reader.begin_object());
  std::optional<std::size_t> tag;
  std::vector<json::Member> members;
  for (;;) {
    BOOST_OUTCOME_TRY(auto key, reader.next_key());
    if (!key) break;
    if (*key == kTagKey) {
      if (tag) return fail(reader.error_here(json::duplicate_field(kTagKey)));
      BOOST_OUTCOME_TRY(auto node, reader.value());
      BOOST_OUTCOME_TRY(tag, json::resolve_tag<EventPayload>(node, {.positions = true}));
      continue;
    }
    BOOST_OUTCOME_TRY(auto node, reader.value());
    members.push_back({std::move(*key), std::move(node)});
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
    BOOST_OUTCOME_TRY(tagged, read_object_form(reader));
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
  // A stored text is read straight into its payload, the quickest way, as
  // every stored text is valid and written tag first; what that cannot read
  // straight it decodes from the text's tree, its texts taken rather than
  // copied. Only when that fails too is the text read again step by step,
  // which reports what the text shows first (a syntax error late in the
  // text wins over a wrongly typed field before it) with the positions of
  // that walk.
  if (DecodeResult<EventPayload> payload{std::in_place_type<EventPayload>};
      json::pull_text(text, payload.value(), {})) {
    return payload;
  }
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
