#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "support/blocking.hpp"
#include "support/version.hpp"

namespace support {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as an error may show it: no user information, no query, no
// fragment, since those may carry a secret (a sign-in code, a password).
std::string url_for_display(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto path = std::min(url.find('/', authority), url.size());
  const auto at = url.substr(authority, path - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

// Whether `host` (as curl's URL parser gives it: an IPv6 address in
// brackets) names this machine's loopback interface.
bool is_loopback(std::string host) {
  host = lower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool url_is_loopback(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  std::string text(host);
  curl_free(host);
  return is_loopback(std::move(text));
}

struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
  int head_status = 0;        // of the head being read, interim ones included
  bool final_head_in = false;  // a final answer's head ended: its body follows
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.response.body.size() + bytes > transfer.max_body) {
    transfer.too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& headers = transfer.response.headers;
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the headers of a (possibly interim) answer: only the
  // last answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    const auto space = line.find(' ');
    transfer.head_status = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (const char digit : line.substr(space + 1, 3)) {
        if (digit < '0' || digit > '9') break;
        transfer.head_status = transfer.head_status * 10 + (digit - '0');
      }
    }
    return bytes;
  }
  // The blank line ends a head; after a final one (not 1xx) comes the body.
  if (line.empty()) {
    if (transfer.head_status >= 200) transfer.final_head_in = true;
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string in_ms(milliseconds bound) { return std::to_string(bound.count()) + " ms"; }

constexpr const char* kShutDown = "the HTTP client is shut down";

// Asks curl to end the transfer once the client is shutting down.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

std::string failed_text(const HttpRequest& request) {
  return request.method + " " + url_for_display(request.url) + " failed";
}

// One transfer on this thread, ending by `deadline` at the latest, or soon
// after `stopping` turns true.
Result<HttpResponse> perform(const HttpRequest& request, SteadyClock::time_point deadline,
                             const std::atomic<bool>& stopping) {
  const std::string what = failed_text(request);
  if (stopping) return failure(Error(kShutDown).context(what));
  const auto remaining = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
  if (remaining <= milliseconds::zero()) {
    return failure(Error("no complete answer within " + in_ms(request.total_timeout)).context(what));
  }
  const milliseconds connect_bound = std::min(request.connect_timeout, remaining);

  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failure(Error("could not start an HTTP transfer").context(what));
  CURL* h = curl.get();

  Transfer transfer;
  transfer.max_body = request.max_body;
  char curl_error[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || same_name(name, "content-type");
    // "Name;" is curl's way to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl would otherwise add a form content type to a body, and wait for a
  // "100 Continue" before sending a large one.
  add_header("Expect:");
  const bool sends_body = request.method != "GET" && request.method != "HEAD";
  if (sends_body && !has_content_type) add_header("Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_bound.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is not the answer: its head must not count
  // as the one the body follows.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stopping);
  // An empty proxy name tells curl to use none, whatever the environment says.
  if (url_is_loopback(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return failure(Error(kShutDown).context(what));
  // Past the head the answer was there; only its body failed.
  const auto cause = [&](std::string text) {
    if (!transfer.final_head_in) return Error(std::move(text));
    return Error::marked(std::move(text),
                         {&kHttpFailures, static_cast<std::uint8_t>(HttpFailure::answer_body)});
  };
  if (transfer.too_large) {
    return failure(cause("answer body exceeds " + std::to_string(request.max_body) + " bytes").context(what));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0 && connect_bound < remaining) {
      return failure(Error("could not connect within " + in_ms(connect_bound)).context(what));
    }
    return failure(cause("no complete answer within " + in_ms(request.total_timeout)).context(what));
  }
  return failure(cause(curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code)).context(what));
}

}  // namespace

bool answer_body_failed(const Error& error) {
  return error.find(kHttpFailures) == static_cast<std::uint8_t>(HttpFailure::answer_body);
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(std::size_t workers) : pool_(std::make_unique<BlockingPool>(workers)) {}

HttpClient::~HttpClient() { shutdown(); }

void HttpClient::shutdown() {
  stopping_ = true;
  pool_->shutdown();
}

boost::asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  const auto deadline = SteadyClock::now() + request.total_timeout;
  std::string what = failed_text(request);
  auto transfer = [request = std::move(request), deadline, this] {
    return perform(request, deadline, stopping_);
  };
  std::optional<Result<HttpResponse>> answer;
  try {
    answer.emplace(co_await blocking(*pool_, std::move(transfer)));
  } catch (const boost::system::system_error&) {
    // The pool refuses work once it is shut down.
  }
  if (!answer) co_return failure(Error(kShutDown).context(std::move(what)));
  co_return std::move(*answer);
}

HttpClient& http_client() {
  static HttpClient client;
  return client;
}

boost::asio::awaitable<Result<HttpResponse>> http_send(HttpRequest request) {
  return http_client().send(std::move(request));
}

Result<HttpResponse> http_send_blocking(const HttpRequest& request) {
  static const std::atomic<bool> never_stopping{false};
  return perform(request, SteadyClock::now() + request.total_timeout, never_stopping);
}

}  // namespace support
