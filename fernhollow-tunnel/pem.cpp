/*
 * Parses PEM text one line at a time. A Lines cursor hands out lines, and next_block skips every
 * line that is not a begin line. It then gathers the block's base64 body up to the matching end
 * line and decodes it. first_block reads one block, and first_block_labelled keeps reading blocks
 * from the same cursor until the label matches. encode writes a single block back out with CRLF
 * line ends.
 */
#include "fernhollow-tunnel/pem.hpp"

#include <optional>

#include "support/base64.hpp"

namespace tunnel::pem {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Splits text into lines on LF, dropping one CR before it.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // The last piece of text is returned even when it is empty. Text "a\n" yields "a", then "", then
  // nullopt. Text with no LF yields the whole text once.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::string_view line;
    const auto lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads the next block from `lines`; nullopt at the end of the text.
support::Result<std::optional<Block>> next_block(Lines& lines) {
  std::optional<std::string_view> line;
  while ((line = lines.next())) {
    if (!line->starts_with(kBegin)) continue;
    // The size check keeps the label length computed below from going negative. "-----BEGIN -----"
    // passes both checks and gives an empty label.
    if (line->size() < kBegin.size() + kDashes.size() || !line->ends_with(kDashes)) {
      return support::failure("illegal section start: " + std::string(*line));
    }
    Block block;
    block.label = std::string(line->substr(kBegin.size(), line->size() - kBegin.size() - kDashes.size()));
    // This is the only line that closes the block. An END line for any other label that comes
    // first fails the read instead of being taken as body.
    const std::string end_line = std::string(kEnd) + block.label + std::string(kDashes);
    std::string body;
    for (;;) {
      line = lines.next();
      if (!line || (line->starts_with(kEnd) && *line != end_line)) {
        return support::failure("missing section end marker: " + end_line);
      }
      if (*line == end_line) break;
      // Spaces, tabs and CRs are dropped, so base64 lines of any width join into one string. Every
      // other character goes to the decoder as it is.
      for (char c : *line) {
        if (!is_blank(c)) body.push_back(c);
      }
      // The size is checked after each line, so an oversized block fails as soon as its body
      // passes kMaxSection, before its end line is reached.
      if (body.size() > kMaxSection) {
        return support::failure("PEM section exceeds maximum allowed size of 10 MB");
      }
    }
    auto der = support::base64_decode(body);
    if (!der) return support::failure("base64 decode error: " + der.error().display());
    block.der = std::move(der).value();
    return std::optional<Block>(std::move(block));
  }
  // Reached when no begin line remains. Text before, between and after blocks never causes a
  // failure.
  return std::optional<Block>();
}

}  // namespace

support::Result<Block> first_block(std::string_view text) {
  Lines lines(text);
  // A malformed first block fails here, whatever its label.
  TRY(auto block, next_block(lines));
  if (!block) return support::failure("no items found");
  return std::move(*block);
}

support::Result<std::vector<std::uint8_t>> first_block_labelled(std::string_view text,
                                                                std::string_view label) {
  Lines lines(text);
  // Each pass continues from where the previous block ended. A block with another label is still
  // fully decoded, then dropped. Running out of blocks gives the same failure as text with no
  // blocks at all.
  for (;;) {
    TRY(auto block, next_block(lines));
    if (!block) return support::failure("no items found");
    if (block->label == label) return std::move(block->der);
  }
}

std::string encode(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string body = support::base64_encode(der);
  std::string out;
  // The reserve is an estimate. Two CRLF bytes per 64-character line come to body.size() / 32, and
  // the 64 extra bytes cover marker lines with short labels.
  out.reserve(body.size() + body.size() / 32 + 64);
  out.append(kBegin).append(label).append(kDashes).append("\r\n");
  // append(body, at, 64) copies at most 64 characters, so the last line takes whatever remains. A
  // 100-character body gives lines of 64 and 36. An empty der gives just the two marker lines.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    out.append(body, at, 64).append("\r\n");
  }
  out.append(kEnd).append(label).append(kDashes).append("\r\n");
  return out;
}

}  // namespace tunnel::pem
