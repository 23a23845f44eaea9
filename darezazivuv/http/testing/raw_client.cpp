/*
 * Implements a blocking test client over one loopback socket. Sends loop until every byte has
 * gone, and every read goes through fill, which waits with poll up to a deadline and appends what
 * recv returns to buffer_. read_until, response and closed_within build their conditions on fill;
 * response parses buffer_ with Beast and removes only the bytes it consumed, so a second pipelined
 * response stays in received(). An end or error from recv sets ended_, after which fill always
 * returns false.
 */
#include "darezazivuv/http/testing/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "darezazivuv/http/testing/loopback_socket.hpp"

namespace darezazivuv::http::testing {

RawClient::RawClient(std::uint16_t port, int receive_buffer)
    : fd_(connect_loopback(port, receive_buffer)) {
  if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::can_connect(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void RawClient::send(std::string_view bytes) {
  // The count is not used here; it only satisfies send_counting.
  std::atomic<std::size_t> progress = 0;
  if (!send_counting(bytes, progress)) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
}

bool RawClient::send_counting(std::string_view bytes, std::atomic<std::size_t>& progress) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Interrupted calls retry; 0 or any other error stops with errno left for send's message.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    progress += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  // The time left is recomputed on each call, so repeated fills share one deadline; truncation to
  // milliseconds counts under 1 ms left as a timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or poll error returns false without setting ended_, which lets closed_within tell a
  // timeout from a close.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(buffer_)) {
    // Checks once more after the final failed fill, so bytes that arrived together with the close
    // still count.
    if (!fill(deadline)) return done(buffer_);
  }
  return true;
}

bool RawClient::read_until_text(std::string_view text, std::chrono::milliseconds timeout) {
  return read_until([text](const std::string& received) { return received.find(text) != std::string::npos; },
                    timeout);
}

std::optional<ParsedResponse> RawClient::response(std::chrono::milliseconds timeout, bool head_request) {
  namespace http = boost::beast::http;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  // No body limit and a 1 MiB head limit, so the client itself never rejects what a test provokes.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // For HEAD the parser expects no body even when the head carries a content-length.
  if (head_request) parser.skip(true);
  std::size_t offset = 0;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (offset < buffer_.size()) {
      offset += parser.put(boost::asio::buffer(buffer_.data() + offset, buffer_.size() - offset), ec);
      if (ec && ec != http::error::need_more) throw std::runtime_error("malformed response: " + ec.message());
      if (parser.is_done()) break;
      // need_more means the parser has taken what it can and wants more bytes; no error but not
      // done means it stopped mid-buffer, so the rest is fed again.
      if (!ec) continue;
    }
    // A timeout or close before the response is complete returns nullopt and leaves buffer_
    // untouched.
    if (!fill(deadline)) return std::nullopt;
  }
  buffer_.erase(0, offset);
  ParsedResponse out;
  const auto& message = parser.get();
  out.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Names are lowered to match the map's rule; a repeated field keeps its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = message.body();
  out.keep_alive = message.keep_alive();
  return out;
}

bool RawClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    // A timeout without an end returns false; bytes read meanwhile stay in buffer_.
    if (!fill(deadline) && !ended_) return false;
  }
  return true;
}

std::string get_request(std::string_view path, std::string_view extra) {
  // Each line in extra must end with CRLF; the CRLF added below ends the head, e.g.
  // get_request("/a", "X: y\r\n").
  std::string out = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

}  // namespace darezazivuv::http::testing
