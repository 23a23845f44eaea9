#pragma once
// What the hub link serves: a request handler, the same kind of service that
// answers on the local listen address.
//
// The link hands over a complete request (head and the whole body, at most
// the link's body limit) and gets back a response head and a body that yields
// data frames one at a time, possibly a trailer frame, and then ends, or fails
// part-way. The body may be long-lived (an event stream) and is pulled frame
// by frame, so a slow reader slows the producer. A handler never fails as a
// call: every error is a response with its status and text.
//
// The interface is kept free of any transport: requests from the hub carry no
// peer address or connection information.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace tunnel {

struct HeaderField {
  std::string name;  // lower case, as HTTP/3 carries it
  std::string value;

  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

using HeaderFields = std::vector<HeaderField>;

// For test output: "name: value".
void PrintTo(const HeaderField& field, std::ostream* out);

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;  // path and query, as sent
  std::string version;  // "HTTP/3" through the hub, "HTTP/1.1" locally
  HeaderFields headers;
  std::string body;  // complete; empty when the request had none
};

struct ResponseHead {
  unsigned status = 200;
  HeaderFields headers;
};

struct DataFrame {
  std::string bytes;
};
struct TrailerFrame {
  HeaderFields fields;
};
using BodyFrame = std::variant<DataFrame, TrailerFrame>;

// A response body, read one frame at a time by one reader.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next frame; nullopt at the end of the body; an error when the body
  // failed (what was sent so far stays sent).
  virtual boost::asio::awaitable<support::Result<std::optional<BodyFrame>>> next() = 0;
  // The whole body's length in bytes when it is known before the first
  // frame is pulled (a body held in memory), so an HTTP/1.1 server can send
  // it with a content-length instead of chunks; nullopt for a stream.
  virtual std::optional<std::uint64_t> known_size() const { return std::nullopt; }
};

struct Response {
  ResponseHead head;
  std::unique_ptr<ResponseBody> body;  // null: an empty body
};

// Shared between request tasks; must be safe to call from several at once.
class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<Response> handle(Request request) = 0;
};

using RouterRef = std::shared_ptr<Router>;

// A body that yields one data frame (none when empty).
std::unique_ptr<ResponseBody> full_body(std::string bytes);

}  // namespace tunnel
