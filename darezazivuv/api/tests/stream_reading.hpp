#pragma once
// Reading a long-lived response body in tests: what it yields within a
// bound, so a stream that never ends can be read piece by piece.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fernhollow-tunnel/router.hpp"
#include "session-engine/tests/eventually.hpp"

// Awaits what `...` makes after making it in a statement of its own: GCC 12
// mishandles temporaries made inside a co_await expression.
#ifndef AWAIT_INTO
#define AWAIT_INTO(name, ...)          \
  auto name##_awaitable = __VA_ARGS__; \
  auto name = co_await std::move(name##_awaitable)
#endif

namespace stream_reading {

// How long a stream must stay quiet for a test to say that nothing comes.
// There is no state to wait for there, so the window is short; whatever a
// test waits to arrive is waited for up to the ceiling of every wait.
inline constexpr std::chrono::milliseconds kQuiet{200};

// One server-sent event as written: its `id:` (when it had one), name and data.
struct Frame {
  std::optional<std::int64_t> id;
  std::string event;
  std::string data;
};

// The whole frames of `text`, in order; keep-alive comments skipped. What
// follows the last empty line is left out.
inline std::vector<Frame> frames_of(std::string_view text) {
  std::vector<Frame> out;
  Frame current;
  bool any = false;
  while (true) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) {
      if (any) out.push_back(std::move(current));
      current = {};
      any = false;
    } else if (line.starts_with(":")) {
      continue;
    } else if (line.starts_with("id: ")) {
      current.id = std::stoll(std::string(line.substr(4)));
      any = true;
    } else if (line.starts_with("event: ")) {
      current.event = line.substr(7);
      any = true;
    } else if (line.starts_with("data: ")) {
      current.data = line.substr(6);
      any = true;
    }
  }
  return out;
}

// The body of a chunked response that `raw` holds after its head, as far as
// whole chunks go.
inline std::string dechunk(std::string_view raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return {};
  raw.remove_prefix(head_end + 4);
  std::string body;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (size == 0 || raw.size() < line_end + 2 + size + 2) break;
    body.append(raw.substr(line_end + 2, size));
    raw.remove_prefix(line_end + 2 + size + 2);
  }
  return body;
}

// What the body yields within `within` (empty: nothing), "<end>" when it
// ended, "<failed: …>" when it failed.
inline boost::asio::awaitable<std::string> pull(
    tunnel::ResponseBody& body, std::chrono::milliseconds within = session_engine::testing::kWaitLimit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  auto racing = (body.next() || timer.async_wait(asio::use_awaitable));
  auto got = co_await std::move(racing);
  if (got.index() == 1) co_return "";
  auto& frame = std::get<0>(got);
  if (!frame) co_return "<failed: " + frame.error().full() + ">";
  if (!frame.value()) co_return "<end>";
  co_return std::get<tunnel::DataFrame>(*frame.value()).bytes;
}

// What the body yields until `marker` appears in it, it ends, or it stays
// quiet for `within`.
inline boost::asio::awaitable<std::string> pull_until(
    tunnel::ResponseBody& body, std::string marker,
    std::chrono::milliseconds within = session_engine::testing::kWaitLimit) {
  std::string got;
  while (got.find(marker) == std::string::npos) {
    auto pulling = pull(body, within);
    std::string more = co_await std::move(pulling);
    if (more.empty() || more == "<end>") break;
    got += more;
  }
  co_return got;
}

}  // namespace stream_reading
