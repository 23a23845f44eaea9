// libFuzzer target for reading records straight from their text. For every
// input, with repeated keys refused and with the last of them winning, it
// checks that whatever the straight read settles, the text's tree decodes
// to the same value, member for member, and that it never crashes. The
// records are the shapes of agent output and of stored events: lenient
// unions within unions and lists, `extra`, strict unions with array forms,
// optional and defaulted fields.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/json/tests/fixtures.hpp"
#include "support/json/tests/pull_agreement.hpp"

namespace {

using namespace support::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

template <class T>
void check(std::string_view text, const DecodeOptions& options) {
  const auto agreement = checks::pull_against_tree<T>(text, options);
  if (!agreement.fault.empty()) fail(agreement.fault.c_str(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const RepeatedKeys repeated : {RepeatedKeys::refuse, RepeatedKeys::last_wins}) {
    const DecodeOptions options{.repeated_keys = repeated};
    check<fixture::Line>(text, options);
    check<fixture::LogEvent>(text, options);
  }
  return 0;
}
