// libFuzzer target for the reader. For every input it checks that:
// - the reader never crashes, and a refusal carries a position inside the text;
// - walking the top-level container step by step agrees with reading it whole,
//   down to the error text and position;
// - what it reads writes back to text that reads to the same tree and writes
//   to the same text again;
// - the tree's JSON value writes to text that reads back to that value;
// - nlohmann::json, read from the same text, resolves every string and key
//   alike and builds the same shape (numbers are compared only as numbers:
//   the two differ on purpose in how they class them).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/json/compare.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace {

using support::json::DecodeError;
using support::json::DecodeResult;
using support::json::Reader;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The same read as `read`, but the top-level container is walked with the
// stepwise calls and only its members or elements are read whole.
DecodeResult<void> walk(std::string_view text) {
  Reader reader(text);
  const auto start = reader.peek_value_start();
  if (start == '{') {
    BOOST_OUTCOME_TRY(reader.begin_object());
    for (;;) {
      BOOST_OUTCOME_TRY(auto key, reader.next_key());
      if (!key) break;
      BOOST_OUTCOME_TRY(reader.value());
    }
  } else if (start == '[') {
    BOOST_OUTCOME_TRY(reader.begin_array());
    for (;;) {
      BOOST_OUTCOME_TRY(const bool more, reader.next_element());
      if (!more) break;
      BOOST_OUTCOME_TRY(reader.value());
    }
  } else {
    BOOST_OUTCOME_TRY(reader.value());
  }
  return reader.finish();
}

// Whether two values have the same shape, strings, keys and literals.
bool alike(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return true;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!alike(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !alike(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = support::json::read(text);
  auto stepwise = walk(text);
  if (node.has_value() != stepwise.has_value()) fail("stepwise walk disagrees", text);
  if (!node) {
    const DecodeError& error = node.error();
    if (!error.position.known()) fail("syntax error without position", error.message);
    if (error.position.column > size) fail("column beyond the text", error.display());
    if (!(error == stepwise.error())) fail("stepwise error differs", error.display());
    return 0;
  }

  const std::string once = support::json::to_text(node.value());
  auto again = support::json::read(once);
  if (!again) fail("written text does not read", again.error().display());
  if (!support::json::same_value(node.value(), again.value()))
    fail("tree changed by writing", once);
  if (support::json::to_text(again.value()) != once) fail("second writing differs", once);

  const nlohmann::json value = support::json::to_value(node.value());
  const std::string value_text = support::json::to_text(value);
  auto from_text = support::json::read(value_text);
  if (!from_text) fail("value text does not read", value_text);
  if (!support::json::same_value(from_text.value(), support::json::from_value(value))) {
    fail("value changed by writing", value_text);
  }
  const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!reference.is_discarded() && !alike(value, reference)) fail("nlohmann reads otherwise", text);
  return 0;
}
