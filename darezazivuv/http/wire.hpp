#pragma once
// Beast's types as this server's connections use them; included only by the
// server's own sources, so Beast stays out of every other header.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <string_view>

#include "darezazivuv/http/limits.hpp"

namespace darezazivuv::http::wire {

using Stream = boost::beast::tcp_stream;
// The body is read into buffers the reader hands over, so it is never held
// whole by the server.
using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Writes `first`, `second` and `third`, one after the other, whole within
// `limit`; false when the client did not take them in time or went away (the
// connection is then unusable).
boost::asio::awaitable<bool> write_within(Stream& stream, std::chrono::steady_clock::duration limit,
                                          std::string_view first, std::string_view second = {},
                                          std::string_view third = {});

}  // namespace darezazivuv::http::wire
