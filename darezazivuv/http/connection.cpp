/*
 * Runs one connection's loop: read a head under the head deadline, convert it with lower-cased
 * header names, check it against the listener guards, give it with a BodyReader to the service,
 * write the answer, and repeat while the connection stays reusable. The shared ConnectionControl
 * receives the socket pointer and the idle flag, and its stopping flag ends the loop. An
 * unreadable head gets 400 or 431 and closes the connection; an unread body forces a drain and a
 * close.
 */
#include "darezazivuv/http/connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <string>

#include "darezazivuv/http/body_reader.hpp"
#include "darezazivuv/http/guards.hpp"
#include "darezazivuv/http/response_writer.hpp"
#include "darezazivuv/http/wire.hpp"
#include "support/log.hpp"

namespace darezazivuv::http {

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

constinit support::log::Logger kConnectionLog("darezazivuv::http::connection");

std::string lower_case(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RequestHead head_of(const wire::Parser::value_type& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : request) {
    // Lower-cased names let the guards match "host" and "origin" with plain equality.
    head.headers.push_back({lower_case(field.name_string()), std::string(field.value())});
  }
  return head;
}

// After an answer given before the body was read: stop sending, then read
// and drop what the client still sends, for at most `limit`, so that the
// close that follows does not reset the connection under the answer.
asio::awaitable<void> linger(wire::Stream& stream, std::chrono::steady_clock::duration limit) {
  boost::system::error_code ec;
  // Half-closing tells the client no more data comes; if that fails there is nothing to drain.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string sink(64 * 1024, '\0');
  for (;;) {
    // One absolute deadline for every read, so a client that keeps sending is still cut off at
    // until.
    stream.expires_at(until);
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stream.expires_never();
}

// Answers a request head the server cannot read, then the connection closes.
asio::awaitable<void> refuse_head(wire::Stream& stream, const boost::system::error_code& ec,
                                  const ServerLimits& limits) {
  // The client closed, reset or stayed silent: an answer would reach no one.
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == asio::error::connection_reset || ec == beast::http::error::partial_message) {
    co_return;  // the client went away or kept quiet: nothing to answer
  }
  // A head over header_limit gets 431; any other parse error gets 400 with Beast's message.
  Response response = ec == beast::http::error::header_limit
                          ? plain_response(431, "the request head exceeds " + std::to_string(limits.header_limit) + " bytes")
                          : plain_response(400, "malformed request: " + ec.message());
  co_await write_response(stream, std::move(response), {}, limits);
  co_await linger(stream, limits.linger);
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<Service> service,
                                       ServerLimits limits, std::shared_ptr<ConnectionControl> control) {
  wire::Stream stream(std::move(socket));
  // Set for the server to reach while the task runs; cleared before the socket closes.
  control->socket = &stream.socket();
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // Checked before each head, so a stopping server starts no new request here.
      if (control->stopping) break;
      wire::Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
      // No limit here: the service decides from the head how much of the
      // body it reads (a JSON body and an upload have limits of their own).
      parser.body_limit(boost::none);

      boost::system::error_code ec;
      control->idle = true;
      stream.expires_after(limits.head_deadline);
      co_await beast::http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // The head deadline covers only the head; the body and the write have their own.
      stream.expires_never();
      control->idle = false;
      if (ec) {
        co_await refuse_head(stream, ec, limits);
        break;
      }

      RequestHead head = head_of(parser.get());
      const bool head_request = head.method == "HEAD";
      BodyReader body(stream, buffer, parser, limits);
      Response response;
      if (auto refusal = listener_refusal(head)) {
        kConnectionLog.debug("request refused by the listener", {{"reason", *refusal}, {"method", head.method}});
        response = plain_response(403, *refusal);
      } else {
        try {
          response = co_await service->handle(std::move(head), body);
        } catch (const boost::system::system_error& e) {
          // Cancellation is rethrown so the outer handler ends the connection quietly rather than
          // answering 500.
          if (e.code() == asio::error::operation_aborted) throw;
          kConnectionLog.error("request handler failed", {{"err", std::string_view(e.what())}});
          response = plain_response(500, "internal error");
        } catch (const std::exception& e) {
          kConnectionLog.error("request handler failed", {{"err", std::string_view(e.what())}});
          response = plain_response(500, "internal error");
        }
      }
      const bool body_read = body.complete();
      // Reuse needs the client's consent, a body read to its end, since otherwise leftover body
      // bytes would be parsed as the next head, and a server that is not stopping.
      const bool keep_alive = parser.get().keep_alive() && body_read && !control->stopping;
      const bool reusable = co_await write_response(stream, std::move(response), {head_request, keep_alive}, limits);
      // A body left unread may still be arriving: drain it before closing so the answer is not
      // lost to a reset.
      if (!body_read && stream.socket().is_open()) co_await linger(stream, limits.linger);
      if (!reusable) break;
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled by the server's close, or the socket closed under a wait.
    if (e.code() != asio::error::operation_aborted) {
      kConnectionLog.debug("connection ended", {{"err", std::string_view(e.what())}});
    }
  } catch (const std::exception& e) {
    kConnectionLog.warn("connection failed", {{"err", std::string_view(e.what())}});
  }
  // Cleared first, so the control never points at a closing socket.
  control->socket = nullptr;
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace darezazivuv::http
