// Properties over a recorded session and its mutations: decoding never
// throws, every JSON line becomes an event, and every `Unknown` holds exactly
// the part of the input it stands for.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "claude-agent-sdk/decode.hpp"
#include "claude-agent-sdk/encode.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/strict_equal.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"

namespace {

using nlohmann::json;
using support::json::strict_equal;

std::vector<std::string> corpus() {
  std::ifstream in("data/stream_corpus.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The body a tagged union hands to its alternative: the object without the
// tag, or the array without its first element.
json body_of(const json& value, const char* tag) {
  json body = value;
  if (body.is_object()) {
    body.erase(tag);
  } else {
    body.erase(body.begin());
  }
  return body;
}

// The member of a record read from an object or, in the array form, from
// element `position` (counting the tag).
const json& member(const json& value, const char* key, std::size_t position) {
  return value.is_object() ? value.at(key) : value.at(position);
}

void expect_unknown(const support::json::Unknown& unknown, const json& input, const char* where) {
  EXPECT_TRUE(strict_equal(unknown.value, input))
      << where << ": held " << unknown.value->dump() << ", input " << input.dump();
}

void check_block(const claude::ContentBlock& block, const json& input) {
  if (const auto* unknown = std::get_if<claude::Unknown>(&block))
    expect_unknown(*unknown, input, "block");
}

void check_stream(const claude::StreamEvent& event, const json& input) {
  if (const auto* unknown = std::get_if<claude::Unknown>(&event))
    return expect_unknown(*unknown, input, "stream event");
  if (const auto* start = std::get_if<claude::ContentBlockStart>(&event)) {
    check_block(start->content_block, input.at("content_block"));
  }
  if (const auto* delta = std::get_if<claude::ContentBlockDelta>(&event)) {
    if (const auto* unknown = std::get_if<claude::Unknown>(&delta->delta)) {
      expect_unknown(*unknown, input.at("delta"), "delta");
    }
  }
}

// Walks `event` beside the value it came from.
void check_unknowns(const claude::Event& event, const json& input) {
  if (const auto* unknown = std::get_if<claude::Unknown>(&event))
    return expect_unknown(*unknown, input, "line");
  if (const auto* system = std::get_if<claude::SystemEvent>(&event)) {
    if (const auto* unknown = std::get_if<claude::Unknown>(system)) {
      expect_unknown(*unknown, body_of(input, "type"), "system body");
    }
  }
  if (const auto* stream = std::get_if<claude::StreamEventEnvelope>(&event))
    check_stream(stream->event, input.at("event"));
  if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    const json& content = input.at("message").at("content");
    ASSERT_EQ(assistant->message.content.size(), content.size());
    for (std::size_t i = 0; i < content.size(); ++i)
      check_block(assistant->message.content[i], content[i]);
  }
  if (const auto* request = std::get_if<claude::ControlRequestEvent>(&event)) {
    if (const auto* unknown = std::get_if<claude::Unknown>(&request->request)) {
      expect_unknown(*unknown, member(input, "request", 2), "request");
    }
  }
}

// Decodes `line` and checks it; a line that is not JSON must be refused.
void check_line(const std::string& line) {
  support::json::DecodeResult<std::optional<claude::Event>> decoded =
      std::optional<claude::Event>();
  ASSERT_NO_THROW(decoded = claude::decode_line(line)) << line;
  std::string_view text = support::trim(line);
  if (text.empty()) {
    EXPECT_TRUE(decoded.has_value() && !decoded.value().has_value());
    return;
  }
  auto tree = support::json::read(text);
  if (tree.has_error()) {
    EXPECT_TRUE(decoded.has_error()) << line;
    return;
  }
  ASSERT_TRUE(decoded.has_value()) << line;
  ASSERT_TRUE(decoded.value().has_value()) << line;
  SCOPED_TRACE(line);
  json value = support::json::to_value(tree.value());
  check_unknowns(*decoded.value(), value);
  // The line path decodes the reader's tree directly; it must agree with
  // decoding the JSON value of the line, where the last repeated key wins.
  EXPECT_TRUE(support::json::equal(*decoded.value(), claude::decode_event(value)));
  ASSERT_NO_THROW((void)claude::write_event(*decoded.value()));
}

// A value that some field somewhere will find of the wrong kind or range.
json odd_value(std::mt19937& random) {
  static const json values[] = {nullptr,
                                true,
                                -1,
                                0,
                                1.5,
                                3.0,
                                4294967296u,
                                65536u,
                                json::parse("18446744073709551616"),
                                "x",
                                "0",
                                json::array(),
                                json::object(),
                                json::array({"text"}),
                                json{{"type", "text"}},
                                7u,
                                2u};
  return values[random() % std::size(values)];
}

// Changes one randomly chosen place of `value`: replaces it, drops a member,
// turns a member name to upper case, or swaps a tag for its index.
void mutate(json& value, std::mt19937& random) {
  json* at = &value;
  while ((at->is_object() || at->is_array()) && !at->empty() && random() % 3 != 0) {
    auto child = at->begin();
    std::advance(child, random() % at->size());
    at = &*child;
  }
  if (at->is_object() && !at->empty() && random() % 2 == 0) {
    auto victim = at->begin();
    std::advance(victim, random() % at->size());
    std::string key = victim.key();
    json moved = victim.value();
    at->erase(key);
    if (random() % 2 == 0) {
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      (*at)[key] = moved;
    }
    return;
  }
  *at = odd_value(random);
}

// The text of `value` with a member of one object, at any depth, given a
// second time with an odd value, before or after the first; "" when `value`
// holds no object with members.
std::string with_repeated_member(const json& value, std::mt19937& random) {
  json copy = value;
  json* at = &copy;
  json* object = copy.is_object() && !copy.empty() ? &copy : nullptr;
  while ((at->is_object() || at->is_array()) && !at->empty() && random() % 4 != 0) {
    auto child = at->begin();
    std::advance(child, random() % at->size());
    at = &*child;
    if (at->is_object() && !at->empty()) object = at;
  }
  if (object == nullptr) return "";
  auto chosen = object->begin();
  std::advance(chosen, random() % object->size());
  const std::string key = chosen.key();
  // Keys are written in byte order: '!' comes before the others, '~' after.
  const std::string marker = random() % 2 == 0 ? "!repeat" : "~repeat";
  (*object)[marker] = odd_value(random);
  std::string text = support::json::to_text(copy);
  const std::string written = "\"" + marker + "\":";
  return text.replace(text.find(written), written.size(), "\"" + key + "\":");
}

// The text of `value` with the tags first in every object, "type" then
// "subtype", as claude writes its lines (`to_text` writes keys in byte
// order, which puts them late): lines of that shape are read straight into
// their events, and must come out as those of any other shape do.
std::string tags_first(const json& value) {
  if (value.is_array()) {
    std::string text = "[";
    for (const json& element : value) text += (text.size() > 1 ? "," : "") + tags_first(element);
    return text + "]";
  }
  if (!value.is_object()) return support::json::to_text(value);
  std::string text = "{";
  auto add = [&](const std::string& key, const json& member) {
    if (text.size() > 1) text += ",";
    text += support::json::to_text(json(key)) + ":" + tags_first(member);
  };
  for (const char* tag : {"type", "subtype"}) {
    if (value.contains(tag)) add(tag, value.at(tag));
  }
  for (const auto& [key, member] : value.items()) {
    if (key != "type" && key != "subtype") add(key, member);
  }
  return text + "}";
}

TEST(DecodeProperty, CorpusLinesDecodeToTypedEvents) {
  auto lines = corpus();
  ASSERT_GE(lines.size(), 40u);
  std::size_t unknown = 0;
  for (const std::string& line : lines) {
    check_line(line);
    auto event = claude::decode_line(line);
    if (std::holds_alternative<claude::Unknown>(*event.value())) ++unknown;
  }
  EXPECT_EQ(unknown, 0u) << "the recorded session should type throughout";
}

TEST(DecodeProperty, StructuralMutationsKeepEveryLine) {
  std::mt19937 random(20261213);
  for (const std::string& line : corpus()) {
    json original = support::json::to_value(support::json::read(line).value());
    for (int round = 0; round < 200; ++round) {
      json mutated = original;
      for (int edits = 1 + random() % 3; edits > 0; --edits) mutate(mutated, random);
      std::string text = support::json::to_text(mutated);
      check_line(text);
      check_line(tags_first(mutated));
      // The same key twice: the later value wins, whichever it is.
      if (mutated.is_object() && !mutated.empty()) {
        auto member = mutated.begin();
        std::advance(member, random() % mutated.size());
        std::string repeated = support::json::to_text(json{{member.key(), odd_value(random)}});
        repeated = repeated.substr(1, repeated.size() - 2);
        check_line("{" + repeated + "," + text.substr(1));
        check_line(text.substr(0, text.size() - 1) + "," + repeated + "}");
      }
      // The same key twice deeper down, in the mutated line and in the
      // original, whose records still type.
      for (const json* base : {&mutated, &original}) {
        std::string repeated = with_repeated_member(*base, random);
        if (!repeated.empty()) check_line(repeated);
      }
      // A tag given a second time after the first, naming something else.
      if (mutated.is_object() && mutated.contains("type")) {
        std::string retagged = tags_first(mutated);
        retagged.insert(retagged.size() - 1, R"(,"type":"system","subtype":"status")");
        check_line(retagged);
      }
      if (HasFatalFailure()) return;
    }
  }
}

TEST(DecodeProperty, ByteMutationsNeverThrow) {
  std::mt19937 random(7);
  const char alphabet[] = "{}[]\",:0-.e1\\u tnf";
  for (const std::string& line : corpus()) {
    for (int round = 0; round < 100; ++round) {
      std::string text = line;
      std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = alphabet[random() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + random() % 4);
          break;
        default:
          text.resize(at);
          break;
      }
      check_line(text);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
