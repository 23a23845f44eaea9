#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests. It
// serves one connection at a time on a thread of its own: reads a request
// (head and a Content-Length body), records it, and writes what the handler
// returns, then closes the connection. A handler that returns nothing leaves
// the request unanswered, holding the connection open until the client hangs
// up or the server is destroyed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/tests/loopback_listener.hpp"

namespace support_test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header named `name` (lower case), or none.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// A whole answer: status line, headers (with Content-Length) and body.
inline std::string http_reply(int status, const std::string& body,
                              const std::vector<std::string>& extra_headers = {}) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& header : extra_headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

class HttpTestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

  explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    const auto listener = support::testing::listen_on_loopback(16);
    if (listener.fd < 0) throw std::runtime_error("test server could not listen");
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpTestServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Waits until `fd` is readable or the server stops; whether it is.
  bool wait_readable(int fd) const {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    std::size_t head_end = std::string::npos;
    char buffer[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(connection)) return;
      const auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest request = parse_head(data.substr(0, head_end));
    std::size_t length = 0;
    if (auto value = request.header("content-length")) length = std::stoul(*value);
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      if (!wait_readable(connection)) return;
      const auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = std::move(body);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    std::optional<std::string> reply = handler_(request);
    if (!reply) {
      // Unanswered: hold on until the client gives up (or the server ends).
      while (wait_readable(connection)) {
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
      }
      return;
    }
    std::size_t sent = 0;
    while (sent < reply->size()) {
      const auto n = ::send(connection, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static SeenRequest parse_head(const std::string& head) {
    SeenRequest request;
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
      auto end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(start, end - start);
      start = end + 2;
      if (first) {
        first = false;
        const auto space = line.find(' ');
        request.method = line.substr(0, space);
        request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace support_test
