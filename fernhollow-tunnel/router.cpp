/*
 * Provides the one in-memory response body kind, which hands its bytes out as a single data frame,
 * and prints header fields for test output.
 */
#include "fernhollow-tunnel/router.hpp"

#include <ostream>

namespace tunnel {

void PrintTo(const HeaderField& field, std::ostream* out) { *out << field.name << ": " << field.value; }

namespace {

class FullBody final : public ResponseBody {
 public:
  explicit FullBody(std::string bytes) : bytes_(std::move(bytes)) {}

  boost::asio::awaitable<support::Result<std::optional<BodyFrame>>> next() override {
    // An empty body ends at the first pull without yielding a frame; after the one frame, every
    // later pull also ends the body.
    if (done_ || bytes_.empty()) co_return std::optional<BodyFrame>();
    done_ = true;
    co_return std::optional<BodyFrame>(DataFrame{std::move(bytes_)});
  }

  // Zero once the frame has been pulled, since the bytes were moved out with it; before that, the
  // full length, e.g. 5 for "hello".
  std::optional<std::uint64_t> known_size() const override { return done_ ? 0 : bytes_.size(); }

 private:
  std::string bytes_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ResponseBody> full_body(std::string bytes) {
  return std::make_unique<FullBody>(std::move(bytes));
}

}  // namespace tunnel
