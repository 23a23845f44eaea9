#pragma once
// PEM text (RFC 7468): reading the blocks of a key or certificate file, and
// writing one block.
//
// The reader looks at lines that start with "-----BEGIN " and "-----END ";
// text around blocks is ignored. Its failures have fixed reasons, which the
// link start shows to the user behind its own message:
//   "no items found"                              no block at all (of the kind asked for)
//   "illegal section start: {line}"               a begin line that does not end in "-----"
//   "missing section end marker: {end line}"      the text ends, or another end line comes,
//                                                 before the block's own end line
//   "base64 decode error: {reason}"               the body is not strict base64
//   "PEM section exceeds maximum allowed size of 10 MB"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tunnel::pem {

// Largest body text of one block, in bytes (10 MiB).
inline constexpr std::size_t kMaxSection = 10 * 1024 * 1024;

inline constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
inline constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";
inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";

struct Block {
  std::string label;
  std::vector<std::uint8_t> der;
};

// The first block, whatever its label.
support::Result<Block> first_block(std::string_view text);

// The first block labelled `label`; blocks of other labels before it are read
// (and must be well-formed) but skipped.
support::Result<std::vector<std::uint8_t>> first_block_labelled(std::string_view text,
                                                                std::string_view label);

// One block: begin line, the base64 of `der` in lines of 64 characters, end
// line; every line, the last included, ends with CR LF.
std::string encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace tunnel::pem
