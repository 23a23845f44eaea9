#include "darezazivuv/http/body_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>

namespace darezazivuv::http {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// The size of the buffer each read fills at most: large enough that a big
// upload costs few calls, small enough to hold per connection.
constexpr std::size_t kBodyChunk = 64 * 1024;

std::string seconds_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

BodyReader::BodyReader(wire::Stream& stream, beast::flat_buffer& buffer, wire::Parser& parser,
                       const ServerLimits& limits)
    : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits) {
  const auto& head = parser_.get();
  const auto expect = head[beast::http::field::expect];
  continue_owed_ = !parser_.is_done() && beast::iequals(expect, "100-continue");
}

std::optional<std::uint64_t> BodyReader::declared_length() const {
  if (auto length = parser_.content_length()) return *length;
  // Neither a length nor chunks: the request has no body.
  if (!parser_.chunked()) return 0;
  return std::nullopt;
}

bool BodyReader::complete() const { return parser_.is_done() && !failed_; }

asio::awaitable<support::Result<std::optional<std::string>>> BodyReader::next() {
  if (failed_) co_return support::failure("the request body can no longer be read");
  if (continue_owed_) {
    continue_owed_ = false;
    if (!co_await wire::write_within(stream_, limits_.write_deadline, "HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = true;
      co_return support::failure("the client did not take the interim 100 Continue answer");
    }
  }
  std::string chunk;
  while (!parser_.is_done()) {
    // Beast sizes each socket read by the room left in the connection's
    // buffer, which a small head leaves at 512 bytes: without room for a whole
    // chunk, a large body arrives in 512-byte pieces, each one a hop through
    // the service (an upload's write on the blocking pool).
    if (buffer_.capacity() - buffer_.size() < kBodyChunk) buffer_.reserve(buffer_.size() + kBodyChunk);
    chunk.resize(kBodyChunk);
    auto& body = parser_.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    boost::system::error_code ec;
    stream_.expires_after(limits_.body_deadline);
    co_await beast::http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec == beast::http::error::need_buffer) ec = {};
    chunk.resize(kBodyChunk - body.size);
    if (ec) {
      failed_ = true;
      if (ec == beast::error::timeout) {
        co_return support::failure("the request body made no progress within " +
                                   seconds_text(limits_.body_deadline));
      }
      if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
          ec == beast::http::error::partial_message) {
        co_return support::failure("the client closed the connection before the end of the request body");
      }
      co_return support::failure("failed to read the request body: " + ec.message());
    }
    if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
  }
  co_return std::optional<std::string>();
}

}  // namespace darezazivuv::http
