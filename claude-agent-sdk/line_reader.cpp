/*
 * `LineReader::next_line` yields one line per call from `pipe_`, keeping unread bytes in
 * `buffer_`. `scanned_` marks how far the buffer has already been searched for a line feed, so
 * bytes are not searched again after each read. Once the pipe reports end of stream, `eof_` is set
 * and the rest of the buffer is returned as a final line, then nullopt on every call after that.
 */
#include "claude-agent-sdk/line_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace claude {

namespace asio = boost::asio;

asio::awaitable<support::Result<std::optional<std::string>>> LineReader::next_line() {
  for (;;) {
    std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::size_t cut = end;
      // A single carriage return just before the feed is dropped along with it.
      if (cut > 0 && buffer_[cut - 1] == '\r') --cut;
      std::string line = buffer_.substr(0, cut);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      co_return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      co_return std::optional<std::string>(std::move(line));
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    boost::system::error_code ec;
    std::size_t n = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + old, kReadSize),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    // Shrinks back to the bytes actually read, so `buffer_` never holds unfilled padding.
    buffer_.resize(old + n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return support::failure(ec.message());
    }
  }
}

}  // namespace claude
