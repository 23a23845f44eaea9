#pragma once
// Reads a text straight and from its tree, and says where the two part:
// whatever the straight read settles must be what the tree gives, member
// for member. Shared by the tests and the fuzz target.

#include <string>
#include <string_view>

#include "support/json/record_encode.hpp"
#include "support/json/record_equal.hpp"
#include "support/json/record_pull.hpp"

namespace support::json::checks {

struct PullAgreement {
  bool settled = false;  // the straight read settled the text
  std::string fault;     // empty while the tree agrees
};

template <class T>
PullAgreement pull_against_tree(std::string_view text, const DecodeOptions& options) {
  PullAgreement out;
  T pulled{};
  out.settled = pull_text(text, pulled, options);
  if (!out.settled) return out;
  auto tree = read(text);
  if (!tree) {
    out.fault = "settled a text that is not JSON";
    return out;
  }
  auto decoded = decode<T>(tree.value(), options);
  if (!decoded) {
    out.fault = "settled what the tree refuses: " + decoded.error().display();
  } else if (!equal(pulled, decoded.value()) || encode(pulled) != encode(decoded.value())) {
    out.fault = "settled " + encode(pulled) + " where the tree gives " + encode(decoded.value());
  }
  return out;
}

}  // namespace support::json::checks
