#pragma once
// The request body of one HTTP/1.1 request, read from the connection as the
// service asks for it.

#include <cstdint>
#include <optional>
#include <string>

#include "darezazivuv/http/service.hpp"
#include "darezazivuv/http/wire.hpp"

namespace darezazivuv::http {

class BodyReader final : public RequestBody {
 public:
  // Reads through `parser`, whose head is already read; `buffer` holds what
  // arrived after the head. A head with `Expect: 100-continue` gets its
  // interim answer when the body is first asked for, so a client that waits
  // for it sends nothing the service never reads.
  // A read that makes no progress within the body deadline fails, and the
  // connection is closed under it: the client is not listening for an answer.
  BodyReader(wire::Stream& stream, boost::beast::flat_buffer& buffer, wire::Parser& parser,
             const ServerLimits& limits);

  boost::asio::awaitable<support::Result<std::optional<std::string>>> next() override;
  std::optional<std::uint64_t> declared_length() const override;

  // Whether the body was read to its end without a failure: only then can
  // the connection carry another request.
  bool complete() const;

 private:
  wire::Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  wire::Parser& parser_;
  const ServerLimits& limits_;
  bool failed_ = false;
  bool continue_owed_ = false;
};

}  // namespace darezazivuv::http
