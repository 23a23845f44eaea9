#pragma once
// What the local HTTP/1.1 server serves: a service that is handed a request's
// head first and reads its body as a stream.
//
// The head alone decides the route, the path parameters and the body limit,
// so a bad path is answered without reading the body and a body over its
// limit is refused while the client is still sending. The answer reuses the
// hub link's response types: a head and a body pulled frame by frame, so an
// event stream is written and flushed as each frame is made, on the local
// listener and through the hub alike.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fernhollow-tunnel/router.hpp"
#include "support/error.hpp"

namespace darezazivuv::http {

using tunnel::HeaderField;
using tunnel::HeaderFields;
using tunnel::Response;

struct RequestHead {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // path and query, as sent
  std::string version;  // "HTTP/1.1" locally, "HTTP/3" through the hub
  HeaderFields headers;  // names in lower case, in arrival order
};

// The first value of header `name` (lower case), if present.
std::optional<std::string_view> find_header(const HeaderFields& headers, std::string_view name);

// A request body, read once, chunk by chunk, by one reader.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next chunk; nullopt at the end of the body; an error when the client
  // went away or made no progress within the server's bound.
  virtual boost::asio::awaitable<support::Result<std::optional<std::string>>> next() = 0;
  // The length the client declared, when it declared one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// Shared between connections; must be safe to call from several at once. A
// service never fails as a call: every error is a response with its status.
// What the service leaves unread of the body is never read: the server closes
// the connection after the response instead.
class Service {
 public:
  virtual ~Service() = default;
  virtual boost::asio::awaitable<Response> handle(RequestHead head, RequestBody& body) = 0;
};

}  // namespace darezazivuv::http
