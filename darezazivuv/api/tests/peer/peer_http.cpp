/*
 * Blocking HTTP helpers that the peer tests run against a server on 127.0.0.1. exchange writes one
 * raw HTTP/1.1 request with Connection: close and parses the answer, and post adds an idempotency
 * key header and a JSON content type on top of it. EventStream keeps one GET open and re-parses
 * everything received so far into frames whenever it is asked, so each wait method is a predicate
 * over the whole frame list, checked again as bytes arrive. log_payload, log_type and logs_of pick
 * out log frames by payload type, get_in_process drives a Router with no socket, and PeerHome
 * points the home variables at a temporary directory.
 */
#include "darezazivuv/api/tests/peer/peer_http.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "darezazivuv/api/router.hpp"

namespace peer_http {

namespace http = darezazivuv::http;

namespace {

const unsigned char kPngBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
    0x89, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00,
    0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
    0x42, 0x60, 0x82};

// A request body with no bytes: next yields nullopt at once and the declared length is 0, so the
// router reaches the end of the body straight away.
class EmptyBody final : public http::RequestBody {
 public:
  boost::asio::awaitable<support::Result<std::optional<std::string>>> next() override {
    co_return std::nullopt;
  }
  std::optional<std::uint64_t> declared_length() const override { return 0; }
};

}  // namespace

// The length comes from sizeof, so the zero bytes inside the table are kept; building from a char
// pointer alone would stop at the first 0x00.
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

ParsedResponse exchange(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& type, const std::string& body, const std::string& extra) {
  http::testing::RawClient client(port);
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  if (!type.empty()) text += "Content-Type: " + type + "\r\n";
  // Content-Length goes out for any non-empty body and always for POST, PUT and PATCH, so an empty
  // POST such as an interrupt states a length of 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  client.send(text + "Connection: close\r\n\r\n" + body);
  // Waits up to 60 seconds; a failed read yields a default ParsedResponse, whose status the tests
  // then compare.
  return client.response(std::chrono::seconds(60)).value_or(ParsedResponse{});
}

ParsedResponse post(std::uint16_t port, const std::string& target, const std::string& json_body,
                    const std::string& key) {
  // An empty body gets no Content-Type header at all.
  return exchange(port, "POST", target, json_body.empty() ? "" : "application/json", json_body,
                  "Idempotency-Key: " + key + "\r\n");
}

EventStream::EventStream(std::uint16_t port, const std::string& target, const std::string& extra)
    : client_(port) {
  client_.send(http::testing::get_request(target, extra));
}

bool EventStream::wait_for(const std::function<bool(const std::vector<Frame>&)>& done,
                           std::chrono::milliseconds timeout) {
  // The raw text is ignored and frames are rebuilt from all bytes received, so frames read before
  // this call count as well.
  return client_.read_until([&](const std::string&) { return done(frames()); }, timeout);
}

bool EventStream::wait_for_log(std::string_view type, std::chrono::milliseconds timeout, std::size_t skip) {
  // skip is the number of matches to pass over: with skip 1 it waits for a second turn_completed
  // since the stream opened.
  return wait_for([&](const std::vector<Frame>& seen) { return logs_of(seen, type).size() > skip; }, timeout);
}

bool EventStream::wait_for_event(std::string_view event, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const std::vector<Frame>& seen) {
        for (const auto& frame : seen) {
          if (frame.event == event) return true;
        }
        return false;
      },
      timeout);
}

bool EventStream::ended_within(std::chrono::milliseconds timeout) {
  const auto last_chunk = [](const std::string& text) {
    // The end is recognised only as the zero-length final chunk after the header block, so a body
    // that merely contains that text does not count.
    const auto head_end = text.find("\r\n\r\n");
    return head_end != std::string::npos && text.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
  };
  if (last_chunk(client_.received())) return true;
  // Otherwise keeps reading until that chunk arrives, or accepts a connection already closed when
  // checked for 1 ms.
  return client_.read_until(last_chunk, timeout) || client_.closed_within(std::chrono::milliseconds(1));
}

std::string EventStream::status_line() const {
  const std::string& raw = client_.received();
  const auto end = raw.find("\r\n");
  return end == std::string::npos ? std::string() : raw.substr(0, end);
}

std::vector<Frame> EventStream::frames() const {
  return stream_reading::frames_of(stream_reading::dechunk(client_.received()));
}

std::vector<std::int64_t> EventStream::log_seqs() const {
  std::vector<std::int64_t> out;
  for (const Frame& frame : frames()) {
    // Only log frames that carry an id are kept, and that id is the seq the tests send back in
    // Last-Event-ID.
    if (frame.event == "log" && frame.id) out.push_back(*frame.id);
  }
  return out;
}

nlohmann::json log_payload(const Frame& frame) {
  // Non-log frames, unparsable data and a missing payload all give JSON null, which log_type turns
  // into an empty string, so logs_of matches them for no non-empty type.
  if (frame.event != "log") return nullptr;
  const auto data = nlohmann::json::parse(frame.data, nullptr, false);
  if (!data.is_object() || !data.contains("payload")) return nullptr;
  return data["payload"];
}

std::string log_type(const Frame& frame) {
  const auto payload = log_payload(frame);
  return payload.is_object() ? payload.value("type", "") : std::string();
}

std::vector<Frame> logs_of(const std::vector<Frame>& frames, std::string_view type) {
  std::vector<Frame> out;
  for (const auto& frame : frames) {
    if (log_type(frame) == type) out.push_back(frame);
  }
  return out;
}

boost::asio::awaitable<InProcessAnswer> get_in_process(darezazivuv::api::Router& router,
                                                       std::string target) {
  EmptyBody none;
  // A GET with no headers; body frames are then pulled until one is empty or fails, and only
  // DataFrame bytes are added to the answer.
  auto handling = router.handle({"GET", std::move(target), "HTTP/1.1", {}}, none);
  auto response = co_await std::move(handling);
  InProcessAnswer answer{response.head.status, {}};
  while (response.body) {
    auto pulling = response.body->next();
    auto frame = co_await std::move(pulling);
    if (!frame || !frame.value()) break;
    if (auto* data = std::get_if<tunnel::DataFrame>(&*frame.value())) answer.body += data->bytes;
  }
  co_return answer;
}

PeerHome::PeerHome()
    : home_var_("HOME", dir_.path().string()),
      config_var_("CLAUDE_CONFIG_DIR", config().string()),
      codex_var_("CODEX_HOME", codex().string()),
      quiet_var_("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"),
      rust_log_var_("RUST_LOG", "warn") {
  // The variables already name these directories; they are created here so they exist before any
  // program reads them.
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(codex());
}

}  // namespace peer_http
