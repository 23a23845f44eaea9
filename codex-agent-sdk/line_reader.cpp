/*
 * Lines are cut from one growing buffer. `start_` marks where the unreturned bytes begin.
 * `scanned_` lets the next search skip bytes already checked. Once a read fails or reaches end of
 * file, `ended_` makes each later call only drain what is buffered. End of file is reported as
 * `end`; any other failure is kept in `error_`.
 */
#include "codex-agent-sdk/line_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace codex {

namespace asio = boost::asio;

asio::awaitable<LineReader::Status> LineReader::next(std::string& line) {
  for (;;) {
    // A long line spanning many reads has each byte searched only once.
    const auto feed = buffer_.find('\n', start_ + scanned_);
    if (feed != std::string::npos) {
      auto end = feed;
      // The `end > start_` check keeps a lone "\n" an empty line. "ab\r\n" gives "ab".
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      line.assign(buffer_, start_, end - start_);
      start_ = feed + 1;
      scanned_ = 0;
      co_return Status::line;
    }
    scanned_ = buffer_.size() - start_;
    if (ended_) {
      // After the stream ends and the buffer is drained, every further call returns this same
      // status.
      if (scanned_ == 0) co_return error_ ? Status::error : Status::end;
      // The last line, cut by the end of the stream rather than a line feed.
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      scanned_ = 0;
      co_return Status::line;
    }

    // Drop the lines already handed out before growing the buffer.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const auto old_size = buffer_.size();
    buffer_.resize(old_size + kChunkSize);
    boost::system::error_code ec;
    const auto n =
        co_await pipe_.async_read_some(asio::buffer(buffer_.data() + old_size, kChunkSize),
                                       asio::redirect_error(asio::use_awaitable, ec));
    // Trims the unused tail of the chunk, keeping only the `n` bytes actually read.
    buffer_.resize(old_size + n);
    if (ec) {
      ended_ = true;
      if (ec != asio::error::eof) error_ = ec;
    }
  }
}

}  // namespace codex
