/*
 * Implements the timed gathered write that connections use: the three views go out as one write,
 * bounded by the stream's own expiry.
 */
#include "darezazivuv/http/wire.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace darezazivuv::http {

namespace asio = boost::asio;

asio::awaitable<bool> wire::write_within(Stream& stream, std::chrono::steady_clock::duration limit,
                                         std::string_view first, std::string_view second, std::string_view third) {
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size()),
                                                  asio::buffer(third.data(), third.size())};
  boost::system::error_code ec;
  // The deadline covers the whole composed write, and redirect_error turns a timeout or reset into
  // `ec` instead of an exception.
  stream.expires_after(limit);
  co_await asio::async_write(stream, buffers,
                             asio::redirect_error(asio::use_awaitable, ec));
  // Cleared so a later read or write on this stream is not cut off by this write's deadline.
  stream.expires_never();
  co_return !ec;
}

}  // namespace darezazivuv::http
