#pragma once
// What the API's peer tests share for talking to the daemon over real HTTP on
// 127.0.0.1: one request on a connection of its own, a session's event stream
// followed frame by frame on another, and the small files they upload. Also
// a GET handed to a router in process, and a home of its own for the agent
// programs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "darezazivuv/api/tests/stream_reading.hpp"
#include "darezazivuv/http/testing/raw_client.hpp"
#include "session-engine/tests/agent_processes.hpp"
#include "session-engine/tests/temp_dir.hpp"

namespace darezazivuv::api {
class Router;
}  // namespace darezazivuv::api

namespace peer_http {

using darezazivuv::http::testing::ParsedResponse;
using stream_reading::Frame;

// A 1x1 PNG, 67 bytes.
extern const std::string kPng;

// One request on a connection of its own: `extra` header lines (each ending
// in "\r\n"), `type` when not empty, and the body's length whenever there is
// a body or the method is POST, PUT or PATCH. Its status, headers and body;
// status 0 when no whole answer came within a minute.
ParsedResponse exchange(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& type = {}, const std::string& body = {},
                        const std::string& extra = {});

// A POST carrying `idempotency-key: {key}`, of `json_body` when not empty,
// else without a body.
ParsedResponse post(std::uint16_t port, const std::string& target, const std::string& json_body,
                    const std::string& key);

// A session's event stream on a connection of its own, read as it arrives.
// Thread-compatible: one thread per stream.
class EventStream {
 public:
  // Sends GET `target` with `extra` header lines (a "Last-Event-ID: …\r\n").
  EventStream(std::uint16_t port, const std::string& target, const std::string& extra = {});

  // Reads until `done` holds for the whole frames received; false on timeout
  // or when the stream ends first (its frames are kept).
  bool wait_for(const std::function<bool(const std::vector<Frame>&)>& done,
                std::chrono::milliseconds timeout);
  // Until a `log` frame whose event has `type` arrives after the first
  // `skip` such frames.
  bool wait_for_log(std::string_view type, std::chrono::milliseconds timeout, std::size_t skip = 0);
  // Until a frame named `event` arrives.
  bool wait_for_event(std::string_view event, std::chrono::milliseconds timeout);
  // Whether the server ended the stream within `timeout`: its last chunk
  // came (the connection may stay open for another request) or it closed.
  bool ended_within(std::chrono::milliseconds timeout);

  // The response's status line ("HTTP/1.1 200 OK"), once its head arrived.
  std::string status_line() const;
  // The whole frames received so far, in order.
  std::vector<Frame> frames() const;
  // The ids of the `log` frames received so far, in order.
  std::vector<std::int64_t> log_seqs() const;
  // Everything received, head and chunk framing included.
  const std::string& raw() const { return client_.received(); }

 private:
  darezazivuv::http::testing::RawClient client_;
};

// The type of a `log` frame's event (its payload's "type"); empty for
// another frame.
std::string log_type(const Frame& frame);
// The payload of a `log` frame's event; null for another frame.
nlohmann::json log_payload(const Frame& frame);
// The `log` frames of `frames` whose event has `type`.
std::vector<Frame> logs_of(const std::vector<Frame>& frames, std::string_view type);

// An answer read whole.
struct InProcessAnswer {
  unsigned status = 0;
  std::string body;
};

// Hands GET `target`, without a body, to `router` and reads the answer's
// body to its end (or to a failed read).
boost::asio::awaitable<InProcessAnswer> get_in_process(darezazivuv::api::Router& router,
                                                       std::string target);

// A home, claude's and codex's configuration folders in it, and the
// variables that point the programs there and keep them offline, for as
// long as it lives.
class PeerHome {
 public:
  PeerHome();
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path codex() const { return dir_.path() / "codex"; }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  session_engine::testing::TempDir dir_;
  session_engine::testing::ScopedEnv home_var_;
  session_engine::testing::ScopedEnv config_var_;
  session_engine::testing::ScopedEnv codex_var_;
  session_engine::testing::ScopedEnv quiet_var_;
  session_engine::testing::ScopedEnv rust_log_var_;
};

}  // namespace peer_http
