/*
 * Wraps a response body so each data frame it yields is gzip- or Brotli-encoded as it passes, once
 * the request's accept-encoding and the response's headers allow it. compress decides whether to
 * encode at all, picks the coding through negotiate_encoding, rewrites the headers, and hands the
 * body to an EncodedBody that owns the inner body and one Encoder. Each Encoder keeps a single
 * compression stream open across calls: write flushes after every frame so the client can decode
 * what it has so far, and finish is called once, when the inner body ends, to close the stream.
 */
#include "darezazivuv/api/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

namespace darezazivuv::api {

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above
// 127.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs from both ends; any other whitespace stays.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A coding's weight, 0 to 1000; an unreadable one counts as 0.
int weight_of(std::string_view parameters) {
  // Walks the `;`-separated parameters after a coding and uses the first `q=` found, skipping any
  // others; a coding with no q parameter weighs the full 1000.
  while (!parameters.empty()) {
    const std::size_t end = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, end));
    // On the last parameter `end` is npos, and substr(npos + 1) would wrap to substr(0) and loop
    // forever, so the rest is emptied explicitly.
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      continue;
    }
    const std::string value(trimmed(parameter.substr(2)));
    char* end_of_number = nullptr;
    const double q = std::strtod(value.c_str(), &end_of_number);
    // The whole value must parse and lie in 0..1, and `!(q >= 0)` also rejects NaN; any malformed
    // q makes the coding weigh 0, which refuses it rather than ignoring the parameter.
    if (value.empty() || *end_of_number != '\0' || !(q >= 0) || q > 1) return 0;
    // Rounds to the nearest thousandth: q=0.8 gives 800.5, truncated to 800, and q=1 gives 1000.
    return static_cast<int>(q * 1000 + 0.5);
  }
  return 1000;
}

bool compressible_type(const http::HeaderFields& headers) {
  const auto type = http::find_header(headers, "content-type");
  if (!type) return true;
  // Prefix matches on the lowercased value, so parameters such as a charset and the header's
  // letter case do not change the outcome; a response with no content type is compressed.
  const std::string value = lower(*type);
  if (value.starts_with("text/event-stream")) return false;
  if (value.starts_with("image/") && !value.starts_with("image/svg+xml")) return false;
  if (value.starts_with("application/grpc") && !value.starts_with("application/grpc-web")) {
    return false;
  }
  return true;
}

// One compression stream spread across calls: write may be called any number of times, then finish
// once.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // The encoded bytes of `input`, flushed so the client can decode them now.
  virtual std::string write(std::string_view input) = 0;
  // The last bytes, which end the encoded stream.
  virtual std::string finish() = 0;
};

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() {
    // 16 on top of the window bits asks zlib for a gzip header and trailer.
    deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8,
                 Z_DEFAULT_STRATEGY);
  }
  ~GzipEncoder() override { deflateEnd(&stream_); }

  std::string write(std::string_view input) override { return run(input, Z_SYNC_FLUSH); }
  std::string finish() override { return run({}, Z_FINISH); }

 private:
  // Feeds all of `input` and drains output 16 KiB at a time; with Z_FINISH the loop ends at
  // Z_STREAM_END, and a stream error ends it with whatever was collected.
  std::string run(std::string_view input, int flush) {
    std::string out;
    // deflate only reads through next_in; the casts just fit zlib's non-const pointer type.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int status = deflate(&stream_, flush);
      out.append(buffer, sizeof buffer - stream_.avail_out);
      if (status == Z_STREAM_END || status == Z_STREAM_ERROR) break;
      // A full output buffer may leave more pending, so the loop runs again even when all input is
      // used; it stops only when input is gone and deflate left room.
      if (stream_.avail_out != 0 && stream_.avail_in == 0) break;
    }
    return out;
  }

  // Zero-initialised so zalloc, zfree and opaque are null, which zlib takes as its default
  // allocator.
  z_stream stream_{};
};

class BrotliEncoder final : public Encoder {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }

  std::string write(std::string_view input) override { return run(input, BROTLI_OPERATION_FLUSH); }
  std::string finish() override { return run({}, BROTLI_OPERATION_FINISH); }

 private:
  // Same drain loop as gzip, but BrotliEncoderCompressStream advances next_in and available_in
  // itself. A flush is done when input is consumed and no output is pending; a finish when the
  // encoder reports the stream finished. A failed call ends the loop with what was collected.
  std::string run(std::string_view input, BrotliEncoderOperation operation) {
    std::string out;
    std::size_t available_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::uint8_t buffer[16384];
    for (;;) {
      std::size_t available_out = sizeof buffer;
      std::uint8_t* next_out = buffer;
      if (!BrotliEncoderCompressStream(state_, operation, &available_in, &next_in, &available_out,
                                       &next_out, nullptr)) {
        break;
      }
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
      const bool done = operation == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_)
                                                             : available_in == 0;
      if (done && !BrotliEncoderHasMoreOutput(state_)) break;
    }
    return out;
  }

  BrotliEncoderState* state_;
};

// The inner body's frames, encoded as they come.
class EncodedBody final : public tunnel::ResponseBody {
 public:
  EncodedBody(std::unique_ptr<tunnel::ResponseBody> inner, std::unique_ptr<Encoder> encoder)
      : inner_(std::move(inner)), encoder_(std::move(encoder)) {}

  // Skips inner frames that encode to nothing, so it never returns an empty data frame; an inner
  // error is passed on unchanged. When the inner body ends, finish's closing bytes form the last
  // frame.
  boost::asio::awaitable<support::Result<std::optional<tunnel::BodyFrame>>> next() override {
    while (!finished_) {
      auto pulling = inner_->next();
      auto frame = co_await std::move(pulling);
      if (!frame) co_return frame;
      std::string out;
      if (!frame.value()) {
        out = encoder_->finish();
        finished_ = true;
      } else if (auto* data = std::get_if<tunnel::DataFrame>(&*frame.value())) {
        out = encoder_->write(data->bytes);
      }
      // Trailers are dropped: nothing the router sends carries any.
      if (!out.empty()) co_return tunnel::BodyFrame(tunnel::DataFrame{std::move(out)});
    }
    // Reached only after finish has run, so later calls report the end without pulling the inner
    // body again.
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<tunnel::ResponseBody> inner_;
  std::unique_ptr<Encoder> encoder_;
  // Set once finish has run; keeps finish from running twice.
  bool finished_ = false;
};

}  // namespace

// Each weight starts at -1, meaning not named; a coding named more than once keeps its highest
// weight. Only header fields named exactly `accept-encoding` in lowercase are read, and coding
// names are compared lowercased.
std::optional<Encoding> negotiate_encoding(const http::HeaderFields& request_headers) {
  int gzip = -1;
  int brotli = -1;
  int any = -1;
  for (const auto& field : request_headers) {
    if (field.name != "accept-encoding") continue;
    std::string_view list = field.value;
    while (!list.empty()) {
      const std::size_t end = list.find(',');
      const std::string_view item = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      const std::size_t semicolon = item.find(';');
      const std::string coding = lower(trimmed(item.substr(0, semicolon)));
      const int weight =
          semicolon == std::string_view::npos ? 1000 : weight_of(item.substr(semicolon + 1));
      if (coding == "gzip" || coding == "x-gzip") gzip = std::max(gzip, weight);
      if (coding == "br") brotli = std::max(brotli, weight);
      if (coding == "*") any = std::max(any, weight);
    }
  }
  // A coding the header leaves unnamed takes `*`'s weight, or stays -1 when there is no `*`.
  if (gzip < 0) gzip = any;
  if (brotli < 0) brotli = any;
  // 0 refuses and -1 means never offered, so a request with no accept-encoding gets no encoding.
  if (gzip <= 0 && brotli <= 0) return std::nullopt;
  // Example: `*;q=0.3, gzip;q=0` gives gzip 0 and br 300, so Brotli; `gzip;q=0.5, br;q=0.5` ties
  // at 500 and picks gzip.
  return brotli > gzip ? Encoding::brotli : Encoding::gzip;
}

// A body whose size is unknown passes the size check and is judged on its headers alone; each
// early return hands the response back untouched.
http::Response compress(const http::HeaderFields& request_headers, http::Response response) {
  if (!response.body) return response;
  const auto known = response.body->known_size();
  if (known && *known < kSmallestCompressed) return response;
  auto& headers = response.head.headers;
  if (http::find_header(headers, "content-encoding") || !compressible_type(headers)) {
    return response;
  }
  const auto encoding = negotiate_encoding(request_headers);
  if (!encoding) return response;
  // The encoded length is not known in advance, so any content-length is removed and the body goes
  // out without one.
  std::erase_if(headers,
                [](const http::HeaderField& field) { return field.name == "content-length"; });
  headers.push_back({"content-encoding", *encoding == Encoding::gzip ? "gzip" : "br"});
  // Lets caches know the body depends on the request's accept-encoding.
  headers.push_back({"vary", "accept-encoding"});
  std::unique_ptr<Encoder> encoder;
  if (*encoding == Encoding::gzip) {
    encoder = std::make_unique<GzipEncoder>();
  } else {
    encoder = std::make_unique<BrotliEncoder>();
  }
  // The inner body moves into the wrapper, which owns it from here on.
  response.body = std::make_unique<EncodedBody>(std::move(response.body), std::move(encoder));
  return response;
}

}  // namespace darezazivuv::api
