#pragma once
// The daemon's one HTTP client: a single request, a single answer.
//
//   support::HttpRequest request{.url = base + "/v1/models"};
//   request.headers.emplace_back("x-api-key", key);
//   request.total_timeout = std::chrono::seconds(10);
//   auto answer = co_await support::http_send(std::move(request));
//
// Every request has both bounds set: `connect_timeout` for the connection
// (name look-up, TCP, TLS) and `total_timeout` for the whole exchange,
// counted from the call until the answer's body is read, the wait for a free
// worker included. Redirects are never followed: a 3xx comes back as the
// answer, so a credential header given for one host never reaches another.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) are always reached directly,
// whatever proxy the environment names; other hosts go through it. Only
// http and https URLs are accepted. Every request carries the daemon's user
// agent (`support::user_agent()`). Nothing of a request or answer is logged.
//
// Why a thread pool rather than curl's multi interface on Asio: the daemon
// makes few outgoing requests (model listings at most about once a minute per
// endpoint, a sign-in callback, an enrolment), each bounded by its total
// time-out, and a blocking libcurl transfer is a handful of lines where
// driving curl's socket and timer callbacks from Asio is a few hundred. The
// transfers run on a small pool of their own, not on the shared blocking
// pool, so a slow host never holds the threads SQLite work waits for; a
// request that finds every worker busy waits in the queue, and that wait
// counts against its total time-out.
//
// The callers resume on their own executors, so the client is shut down
// before those go away (`shutdown_in_order` does it): transfers in flight are
// cut short, and when `shutdown` returns every caller's resumption has been
// handed to its executor and no worker touches one again.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace support {

// Used when a request does not set its own.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{30'000};
// The largest answer body taken by default; a longer one fails the request.
inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;
// How many transfers run at once; more wait for a free worker.
inline constexpr std::size_t kHttpWorkers = 4;

// One header: the name as given (requests) or in lower case (answers).
using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  // Sent as it is for any method but GET and HEAD; give its content type.
  std::string body{};
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;
  std::size_t max_body = kDefaultMaxBody;
};

struct HttpResponse {
  int status = 0;
  // In arrival order, names in lower case.
  std::vector<HttpHeader> headers{};
  std::string body{};

  // The first header named `name` (any letter case), or null.
  const std::string* header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

// The family of the http client's marked failures.
inline constexpr ErrorFamily kHttpFailures{"http client"};
enum class HttpFailure : std::uint8_t {
  // The status and headers arrived, the body did not arrive whole: cut off,
  // over `max_body`, or out of time.
  answer_body = 1,
};

// Whether `error` is, or wraps, a failure to read an answer's body after its
// status arrived; a caller that must tell "no answer" from "an answer it
// could not read" asks this.
bool answer_body_failed(const Error& error);

class BlockingPool;

// The workers that transfers run on, and the switch that ends them.
class HttpClient {
 public:
  explicit HttpClient(std::size_t workers = kHttpWorkers);
  // Shuts down.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` on a worker and resumes on the caller's executor with
  // the answer, whatever its status. Failures (transport, a time-out, a body
  // over `max_body`, a URL that is not http or https, the client shut down)
  // say "{METHOD} {url without query} failed" with the cause: "could not
  // connect within {} ms", "no complete answer within {} ms", "answer body
  // exceeds {} bytes", "the HTTP client is shut down", or curl's own
  // description. A failure that came once the answer's status and headers
  // were in, while its body was read, is marked (`answer_body_failed`).
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  // Cuts the transfers in flight short, fails queued and later ones, and
  // joins the workers: when it returns every caller's resumption has been
  // posted to its executor. Safe to call twice; never from a worker.
  void shutdown();

 private:
  std::unique_ptr<BlockingPool> pool_;
  std::atomic<bool> stopping_{false};
};

// The process-wide client, started on first use.
HttpClient& http_client();

// Sends `request` with the process-wide client.
boost::asio::awaitable<Result<HttpResponse>> http_send(HttpRequest request);

// The same on the calling thread, for callers that are not coroutines (and
// never on an I/O thread).
Result<HttpResponse> http_send_blocking(const HttpRequest& request);

}  // namespace support
