/*
 * Reads a child's pipe in 8192-byte chunks into one buffer and hands out its lines one at a time.
 * `start_` marks where the next line begins and `scanned_` how far the search for "\n" has got, so
 * each call resumes where the last stopped. A pending line past the limit switches the loop into
 * dropping bytes. The end or an error of the stream is only noted on a read and reported after the
 * buffered lines. `read_all` and `collect_output` take whole pipes instead.
 */
#include "job/line_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.hpp"

namespace job {

namespace asio = boost::asio;

namespace {
constinit support::log::Logger kLineReaderLog("job::line_reader");
}  // namespace

// Runs once per skipped line, at its line feed or at the stream's end, so the warning gives that
// line's total and the count starts again at zero.
void LineReader::drop_oversized_line() {
  ++oversized_;
  kLineReaderLog.warn("skipped an output line longer than the limit",
                      {{"bytes", discarded_}, {"limit", max_line_}});
  discarding_ = false;
  discarded_ = 0;
}

asio::awaitable<support::Result<std::optional<std::string>>> LineReader::next_line() {
  for (;;) {
    // Starts past the bytes already known to hold no line feed, so a long line is not searched
    // again from its start after every read.
    const auto feed = buffer_.find('\n', start_ + scanned_);
    if (discarding_) {
      if (feed != std::string::npos) {
        discarded_ += feed - start_;
        start_ = feed + 1;
        scanned_ = 0;
        drop_oversized_line();
        continue;
      }
      // No line feed yet: count the bytes and empty the buffer, so memory stays near the limit
      // however long the line runs.
      discarded_ += buffer_.size() - start_;
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
      if (ended_) {
        drop_oversized_line();
        if (error_) co_return support::failure(error_.message());
        co_return std::optional<std::string>();
      }
    } else if (feed != std::string::npos) {
      auto end = feed;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      std::string line(buffer_, start_, end - start_);
      start_ = feed + 1;
      scanned_ = 0;
      co_return std::optional<std::string>(std::move(line));
    }
    if (!discarding_) scanned_ = buffer_.size() - start_;
    // With a limit of 10, a pending 12 bytes without "\n" start the dropping; the loop goes round
    // again, and the dropping branch counts those 12 bytes.
    if (!discarding_ && scanned_ > max_line_) {
      // Too long to be a line of the protocol: drop it rather than hold it.
      discarding_ = true;
      continue;
    }
    if (!discarding_ && ended_) {
      if (scanned_ > 0) {
        // The last line, cut by the end of the stream rather than a line feed.
        std::string line(buffer_, start_);
        start_ = buffer_.size();
        scanned_ = 0;
        co_return std::optional<std::string>(std::move(line));
      }
      if (error_) co_return support::failure(error_.message());
      co_return std::optional<std::string>();
    }
    // Drop the lines already handed out before growing the buffer, so a
    // chunk of many short lines costs one move, not one per line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const auto old_size = buffer_.size();
    buffer_.resize(old_size + kReadSize);
    boost::system::error_code ec;
    const auto n =
        co_await pipe_.async_read_some(asio::buffer(buffer_.data() + old_size, kReadSize),
                                       asio::redirect_error(asio::use_awaitable, ec));
    // Shrinks the buffer back to what was really read; `n` may be 0 when the read failed.
    buffer_.resize(old_size + n);
    if (ec) {
      ended_ = true;
      // The end of the stream is normal and not an error.
      if (ec != asio::error::eof) error_ = ec;
    }
  }
}

asio::awaitable<support::Result<std::string>> read_all(LineReader::Pipe& pipe) {
  std::string out;
  char chunk[LineReader::kReadSize];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return support::failure(ec.message());
  }
}

asio::awaitable<Output> collect_output(Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto out_pipe = child.take_stdout();
  auto err_pipe = child.take_stderr();
  // Both pipes are drained together before the wait, so a child blocked on a full pipe cannot
  // stall its own exit.
  auto [out, err] = co_await (read_all(*out_pipe) && read_all(*err_pipe));
  auto status = co_await child.wait();
  co_return Output{std::move(out), std::move(err), std::move(status)};
}

}  // namespace job
