/*
 * Recognises a JSON content type, buffers a request body under a byte limit, and builds the fixed
 * error answers the header's templates return. is_json_content_type parses the header by hand: a
 * type token, '/', a subtype token, then parameters checked by well_formed_parameters. take_token
 * and skip_blanks share one index that each of them advances. read_whole_body refuses at once when
 * the declared length is too long, then checks each chunk against the room left.
 */
#include "darezazivuv/api/body_decode.hpp"

#include <cctype>
#include <optional>

namespace darezazivuv::api {

namespace {

// The token characters of HTTP (RFC 9110 tchar).
bool token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a token at `at`; empty when none starts there.
std::string_view take_token(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && token_char(text[at])) ++at;
  return text.substr(start, at - start);
}

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// Whether the parameters after a media type are well formed: each
// `; name=value`, the value a token or a quoted string.
bool well_formed_parameters(std::string_view text, std::size_t at) {
  for (;;) {
    skip_blanks(text, at);
    // Reaching the end, after any number of parameters or none, means well formed.
    if (at == text.size()) return true;
    if (text[at] != ';') return false;
    ++at;
    skip_blanks(text, at);
    if (at == text.size()) return true;  // a trailing ';'
    // The name token must be followed directly by '='; no blanks are allowed around it.
    if (take_token(text, at).empty() || at == text.size() || text[at] != '=') return false;
    ++at;
    if (at < text.size() && text[at] == '"') {
      // A backslash skips the next character, so `; a="x\"y"` passes, while an unterminated string
      // fails.
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      if (at >= text.size()) return false;
      ++at;
    } else if (take_token(text, at).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(const http::HeaderFields& headers) {
  const std::optional<std::string_view> value = http::find_header(headers, "content-type");
  if (!value) return false;
  // Tab is the only control byte allowed; any other control byte or any non-ASCII byte refuses the
  // header.
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  std::size_t at = 0;
  skip_blanks(*value, at);
  const std::string_view type = take_token(*value, at);
  if (type.empty() || at == value->size() || (*value)[at] != '/') return false;
  ++at;
  const std::string_view subtype = take_token(*value, at);
  if (subtype.empty() || !well_formed_parameters(*value, at)) return false;
  if (!equals_ignoring_case(type, "application")) return false;
  if (equals_ignoring_case(subtype, "json")) return true;
  // The last '+' decides: "vnd.api+json" is JSON, "json+xml" is not.
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && equals_ignoring_case(subtype.substr(plus + 1), "json");
}

ErrorAnswer not_json_rejection() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

boost::asio::awaitable<std::variant<std::string, ErrorAnswer>> read_whole_body(
    http::RequestBody& body, std::uint64_t limit) {
  const ErrorAnswer too_long{413, "Failed to buffer the request body: length limit exceeded"};
  // A declared length over the limit is refused before anything is read.
  if (const auto declared = body.declared_length(); declared && *declared > limit) {
    co_return too_long;
  }
  std::string bytes;
  for (;;) {
    auto next = body.next();
    auto chunk = co_await std::move(next);
    if (!chunk)
      co_return ErrorAnswer{400, "Failed to buffer the request body: " + chunk.error().full()};
    // An empty optional marks the end of the body.
    if (!chunk.value()) break;
    // Compared against the room left, which cannot underflow because bytes never exceeds limit.
    // With limit 10 and 8 bytes held, a 3-byte chunk is refused; a body of exactly the limit is
    // accepted.
    if (chunk.value()->size() > limit - bytes.size()) co_return too_long;
    bytes += *chunk.value();
  }
  co_return bytes;
}

ErrorAnswer syntax_rejection(const support::json::DecodeError& error) {
  return {400, "Failed to parse the request body as JSON: " + error.display()};
}

ErrorAnswer shape_rejection(const support::json::DecodeError& error) {
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  // An empty path marks an error at the record's own level, so no prefix is added.
  if (!error.path.empty()) {
    text += error.path;
    text += ": ";
  }
  text += error.display();
  return {422, std::move(text)};
}

}  // namespace darezazivuv::api
