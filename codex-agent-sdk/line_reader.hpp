#pragma once
// Lines from a child's pipe, read 8192 bytes at a time.
//
// A line ends at a line feed, which is removed together with one carriage
// return right before it; the last line may end at the end of the stream
// instead. A line may be of any length. The bytes are handed over as they
// came: whether they must be UTF-8 is the caller's business.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

namespace codex {

class LineReader {
 public:
  static constexpr std::size_t kChunkSize = 8192;

  enum class Status { line, end, error };

  explicit LineReader(boost::asio::posix::stream_descriptor& pipe) : pipe_(pipe) {}

  // Reads the next line into `line`: `line` with a line in it, `end` at the
  // end of the stream, `error` (see `error()`) when reading failed.
  boost::asio::awaitable<Status> next(std::string& line);

  const boost::system::error_code& error() const { return error_; }

 private:
  boost::asio::posix::stream_descriptor& pipe_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in `buffer_`
  std::size_t scanned_ = 0;  // bytes after `start_` known to hold no line feed
  bool ended_ = false;
  boost::system::error_code error_;
};

}  // namespace codex
