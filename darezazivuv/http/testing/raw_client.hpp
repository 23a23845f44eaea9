#pragma once
// A plain blocking TCP client on 127.0.0.1 for tests over the local HTTP/1.1
// server: it sends bytes exactly as written and sees every byte the server
// writes, with a time limit on each wait, so framing, flushing, early answers
// and closing can be checked. Thread-compatible: one thread per client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace darezazivuv::http::testing {

using namespace std::chrono_literals;

// The ceiling on a wait for what the server sends or does: the waits end as
// soon as it arrives, so only a hang reaches it, even on a loaded machine.
inline constexpr std::chrono::milliseconds kClientPatience = 60s;

struct ParsedResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; throws when it cannot. A nonzero
  // `receive_buffer` fixes the socket's receive buffer before connecting, so
  // a client that stops reading holds back the server after that many bytes
  // rather than after whatever the kernel's autotuning allows (up to tens of
  // MiB on loopback).
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether a connection to 127.0.0.1:`port` is accepted now.
  static bool can_connect(std::uint16_t port);

  // Sends all of `bytes`; throws when the connection fails.
  void send(std::string_view bytes);
  // Sends `bytes` until done or the connection fails, adding each piece sent
  // to `progress`; returns whether all went.
  bool send_counting(std::string_view bytes, std::atomic<std::size_t>& progress);

  // Reads until `done(received())` holds; false on timeout or close first.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = kClientPatience);
  // Reads until `text` has arrived.
  bool read_until_text(std::string_view text, std::chrono::milliseconds timeout = kClientPatience);
  // Everything received and not yet taken by `response`.
  const std::string& received() const { return buffer_; }

  // Reads one whole response and takes its bytes off `received()`; nullopt
  // on timeout or when the connection ends first. `head_request`: the
  // response answers a HEAD and has no body.
  std::optional<ParsedResponse> response(std::chrono::milliseconds timeout = kClientPatience, bool head_request = false);

  // Whether the server ended the connection (end of stream or reset) within
  // `timeout`; bytes that still arrive are kept in `received()`.
  bool closed_within(std::chrono::milliseconds timeout = kClientPatience);

 private:
  // One wait for bytes until `deadline`; false on timeout, end or error.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// "GET {path} HTTP/1.1" with Host 127.0.0.1 and `extra` header lines.
std::string get_request(std::string_view path, std::string_view extra = {});

}  // namespace darezazivuv::http::testing
