/*
 * Writes a service's Response onto an HTTP/1.1 stream. It picks a framing from the request method,
 * the status, a content-length the service declared and the body's known size, serializes the head
 * with Beast, then pulls body frames and writes each as it arrives: as a chunk, or as raw bytes
 * checked against the declared length. Trailer frames are kept and written after the zero-size
 * chunk when chunked, and dropped otherwise. The returned flag tells the connection loop whether
 * it may read another request; a failed write, a body error or a length mismatch returns false so
 * the caller closes.
 */
#include "darezazivuv/http/response_writer.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "support/log.hpp"

namespace darezazivuv::http {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

constinit support::log::Logger kWriterLog("darezazivuv::http::response");

enum class Framing { none, length, chunked };

// Accepts only a whole unsigned decimal number with nothing around it: "12" gives 12, while "",
// "12 ", "-1" or a value past 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Header fields whose meaning is the connection's, set by the server alone.
bool server_owned(std::string_view name) {
  // The service's copies are dropped because write_response derives length, chunking and
  // keep-alive from the framing it chooses, and a second copy could contradict it.
  return name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "content-length";
}

// Hex size then CRLF, as chunked encoding requires: 300 bytes give "12c\r\n". Sixteen hex digits
// cover any 64-bit size, so 32 chars leave room.
std::string chunk_size_line(std::size_t size) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  std::string line(digits, end);
  line += "\r\n";
  return line;
}

}  // namespace

// Sets no content-length, leaving the framing to write_response.
Response plain_response(unsigned status, std::string_view text) {
  Response response;
  response.head.status = status;
  response.head.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = tunnel::full_body(std::string(text));
  return response;
}

asio::awaitable<bool> write_response(wire::Stream& stream, Response response, ResponseContext context,
                                     const ServerLimits& limits) {
  unsigned status = response.head.status;
  // A final answer must be 200..999 on the wire; anything else is the
  // service's fault, shown as one.
  if (status < 200 || status > 999) status = 500;
  beast::http::response<beast::http::empty_body> head;
  head.version(11);
  head.result(status);

  // Each content-length field overwrites this, so the last one present counts, and one that does
  // not parse resets it to nullopt, leaving the framing to the body.
  std::optional<std::uint64_t> declared;
  for (const auto& field : response.head.headers) {
    if (field.name == "content-length") declared = parse_length(field.value);
    if (!server_owned(field.name)) head.insert(field.name, field.value);
  }

  Framing framing = Framing::length;
  // Example: a HEAD whose body knows it has 1000 bytes and has no declared length sends
  // content-length 1000 and no body, while 204 and 304 never carry a content-length.
  if (context.head_request || status == 204 || status == 304) {
    // The head says what a GET would have said; no body byte follows.
    if (!declared && response.body) declared = response.body->known_size();
    if (declared && status != 204 && status != 304) head.content_length(*declared);
    framing = Framing::none;
    response.body.reset();
  } else if (declared) {
    head.content_length(*declared);
  } else if (!response.body) {
    head.content_length(0);
    framing = Framing::none;
  } else if (const auto size = response.body->known_size()) {
    declared = size;
    head.content_length(*size);
  } else {
    head.chunked(true);
    framing = Framing::chunked;
  }
  // Beast turns false into a Connection: close field on an HTTP/1.1 head.
  head.keep_alive(context.keep_alive);

  std::ostringstream head_text;
  // Streams the status line, the fields and the empty line that ends the head, sent as one bounded
  // write.
  head_text << head.base();
  const std::string head_bytes = std::move(head_text).str();
  if (!co_await wire::write_within(stream, limits.write_deadline, head_bytes)) co_return false;
  if (framing == Framing::none) co_return context.keep_alive;
  // A length the service declared without giving a body: only 0 is kept.
  if (!response.body) co_return *declared == 0 && context.keep_alive;

  // Counts bytes of a length-framed body so that both overrun and shortfall are caught; it never
  // exceeds declared, so declared minus sent cannot wrap.
  std::uint64_t sent = 0;
  HeaderFields trailers;
  for (;;) {
    auto frame = co_await response.body->next();
    if (!frame) {
      kWriterLog.debug("response body failed part-way", {{"err", frame.error()}});
      co_return false;
    }
    // A present but empty frame marks the end of the body.
    if (!frame.value()) break;
    // A later trailer frame replaces an earlier one's fields.
    if (auto* trailer = std::get_if<tunnel::TrailerFrame>(&*frame.value())) {
      trailers = std::move(trailer->fields);
      continue;
    }
    const std::string& bytes = std::get<tunnel::DataFrame>(*frame.value()).bytes;
    // An empty chunk would end a chunked body; an empty frame says nothing.
    if (bytes.empty()) continue;
    if (framing == Framing::chunked) {
      const std::string size_line = chunk_size_line(bytes.size());
      if (!co_await wire::write_within(stream, limits.write_deadline, size_line, bytes, "\r\n")) co_return false;
      continue;
    }
    // Example: declared 10, sent 6, a frame of 8 bytes; only the first 4 are written, then false
    // closes the connection without further bytes.
    if (bytes.size() > *declared - sent) {
      kWriterLog.debug("response body longer than its declared length", {{"declared", *declared}});
      co_await wire::write_within(stream, limits.write_deadline, std::string_view(bytes).substr(0, *declared - sent));
      co_return false;
    }
    if (!co_await wire::write_within(stream, limits.write_deadline, bytes)) co_return false;
    sent += bytes.size();
  }

  if (framing == Framing::length) {
    // Example: declared 10, body ended after 6; returning false closes the connection so the
    // client sees a short body.
    if (sent != *declared) {
      kWriterLog.debug("response body shorter than its declared length",
                       {{"declared", *declared}, {"sent", sent}});
      co_return false;
    }
    co_return context.keep_alive;
  }
  // The zero-size chunk ends the body, the trailer fields follow, and an empty line ends the
  // message.
  std::string last = "0\r\n";
  for (const auto& field : trailers) {
    last += field.name;
    last += ": ";
    last += field.value;
    last += "\r\n";
  }
  last += "\r\n";
  if (!co_await wire::write_within(stream, limits.write_deadline, last)) co_return false;
  co_return context.keep_alive;
}

}  // namespace darezazivuv::http
