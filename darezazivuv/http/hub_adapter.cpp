/*
 * Adapts the service to the tunnel: each tunnel request becomes a RequestHead, with its authority
 * added as a host header when none is present, and its in-memory body reaches the service through
 * a one-chunk RequestBody. The listener guards are not applied on this path.
 */
#include "darezazivuv/http/hub_adapter.hpp"

#include <optional>
#include <string>
#include <utility>

namespace darezazivuv::http {

namespace {

// The hub's body, complete in memory, read as one chunk.
class WholeBody final : public RequestBody {
 public:
  // size_ is taken before any read, so declared_length stays right after next moves the bytes out.
  explicit WholeBody(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}

  boost::asio::awaitable<support::Result<std::optional<std::string>>> next() override {
    // An empty body yields the end at once, never an empty chunk.
    if (taken_ || bytes_.empty()) co_return std::optional<std::string>();
    taken_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

  std::optional<std::uint64_t> declared_length() const override { return size_; }

 private:
  std::string bytes_;
  std::uint64_t size_;
  bool taken_ = false;
};

class HubRouter final : public tunnel::Router {
 public:
  explicit HubRouter(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  boost::asio::awaitable<Response> handle(tunnel::Request request) override {
    RequestHead head{std::move(request.method), std::move(request.path), std::move(request.version),
                     std::move(request.headers)};
    if (!request.authority.empty() && !find_header(head.headers, "host")) {
      head.headers.push_back({"host", std::move(request.authority)});
    }
    WholeBody body(std::move(request.body));
    co_return co_await service_->handle(std::move(head), body);
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace

std::shared_ptr<tunnel::Router> hub_router(std::shared_ptr<Service> service) {
  return std::make_shared<HubRouter>(std::move(service));
}

}  // namespace darezazivuv::http
