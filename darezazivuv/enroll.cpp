/*
 * Carries out the `device-key` and `enroll` subcommands against the state directory. Both load
 * `device.key.pem`, or create it when missing. `enroll` trims trailing slashes from the hub URL
 * and refuses plain http except to a loopback host. It then posts the trimmed code and the public
 * key as JSON to `/api/v1/enroll`. It rejects a non-2xx status, an unparseable body, or a
 * certificate for another device id. Only after all these checks does it write the certificate and
 * the hub CA and record the hub in `config.json`.
 */
#include "darezazivuv/enroll.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cctype>

#include "darezazivuv/state.hpp"
#include "fernhollow-tunnel/enrolled.hpp"
#include "fernhollow-tunnel/identity.hpp"
#include "fernhollow-tunnel/key_file.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "support/write_file.hpp"

namespace darezazivuv {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps `tolower` defined for bytes above 0x7F; only ASCII letters
  // change.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

// Plain http would carry the code and the tunnel's trust anchor in clear.
// Only the scheme and host are read here; the client refuses a URL that is
// otherwise malformed, and that is a failure to reach it.
support::Result<void> check_hub_url(const std::string& base) {
  const std::size_t colon = base.find("://");
  const std::string scheme = lower(std::string_view(base).substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme == "https") return support::success();
  if (scheme == "http") {
    std::string_view authority = std::string_view(base).substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      // For `[::1]:80` the host keeps its brackets, which `is_loopback_host` removes.
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (is_loopback_host(host)) return support::success();
  }
  return support::failure(
      fmt::format("the hub URL must use https (plain http only to a loopback address): {}", base));
}

// The hub's message in a refusal: a JSON object's string member `error`,
// else the whole body.
std::string refusal_message(const std::string& body) {
  auto tree = support::json::read(body);
  if (tree && tree.value().is_object()) {
    const support::json::Node* error = nullptr;
    // The last `error` member counts; one that is not a string falls back to the whole body.
    for (const auto& member : tree.value().members()) {
      if (member.key == "error") error = &member.value;
    }
    if (error != nullptr && error->is_string()) return error->as_string();
  }
  return body;
}

support::Result<void> write_whole(const fs::path& path, const std::string& text) {
  auto written = support::replace_file(path, text);
  if (written) return support::success();
  // Keeps only the innermost cause and puts this layer's "failed to write" over it, naming the
  // path.
  support::Error cause(written.error().chain().back());
  return support::failure(std::move(cause).context(fmt::format("failed to write {}", path.string())));
}

}  // namespace

support::Result<DeviceKeyOutput> device_key_command(const fs::path& state_directory) {
  // Creates and saves the key on first use, so `device-key` also sets up a new state directory.
  TRY(auto key, tunnel::identity::load_or_generate_device_key(state_directory / "device.key.pem"));
  return DeviceKeyOutput{fmt::format("device id: {}\n", tunnel::identity::device_id(key).text()),
                         tunnel::identity::public_key_pem(key)};
}

support::Result<std::string> enroll(const fs::path& state_directory, const std::string& hub_base,
                                    const std::string& code, EnrollLimits limits) {
  const fs::path key_path = state_directory / "device.key.pem";
  const fs::path cert_path = state_directory / "device.crt.pem";
  const fs::path ca_path = state_directory / "hub-ca.pem";
  // The key is loaded or created before any network step, so the same key is used for the request
  // and for the device-id check.
  TRY(auto key, tunnel::identity::load_or_generate_device_key(key_path));

  std::string base = hub_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/v1/enroll";
  // Refused before anything is sent, so the code never leaves over plain http to a host that is
  // not loopback.
  TRY(check_hub_url(base));

  support::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("content-type", "application/json");
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;
  request.body = "{";
  support::json::append_key(request.body, "code");
  // Blanks pasted around the code are dropped before sending.
  support::json::append_string(request.body, support::trim(code));
  request.body += ',';
  support::json::append_key(request.body, "public_key");
  support::json::append_string(request.body, tunnel::identity::public_key_pem(key));
  request.body += '}';
  auto answer = support::http_send_blocking(request);
  if (!answer) {
    // A hub that answered but whose answer broke off was reached.
    std::string what = support::answer_body_failed(answer.error()) ? "unreadable enrollment response"
                                                                   : fmt::format("failed to reach {}", url);
    return support::failure(std::move(answer).assume_error().context(std::move(what)));
  }
  const int status = answer.value().status;
  // Decoded leniently, so a body that is not valid UTF-8 still yields text for the refusal message
  // or the parse.
  const std::string body = support::decode_utf8_lossy(answer.value().body);
  if (status < 200 || status > 299) {
    return support::failure(
        fmt::format("enrollment refused ({}): {}", support::http_status_text(status), refusal_message(body)));
  }
  auto enrolled = tunnel::decode_enrolled(body);
  if (!enrolled) {
    return support::failure(enrolled.error().to_error().context("unparseable enrollment response"));
  }
  const std::string ours = tunnel::identity::device_id(key).text();
  // A certificate for another id would not match this key, so nothing is written in that case.
  if (enrolled.value().device_id != ours) {
    return support::failure(fmt::format("hub issued a certificate for {}, but this key is {}",
                                        enrolled.value().device_id, ours));
  }
  // Written in this order; each `TRY` returns at the first failure, after any earlier writes have
  // happened.
  TRY(write_whole(cert_path, enrolled.value().certificate));
  TRY(write_whole(ca_path, enrolled.value().ca));
  // The saved config is loaded and only its `hub` replaced, so its other settings are kept.
  TRY(auto config, state::load_config(state_directory));
  config.hub = state::HubConfig{base, enrolled.value().tunnel_endpoint, enrolled.value().tunnel_name};
  TRY(state::save_config(state_directory, config));
  return fmt::format("enrolled as {} ({}); saved to {}\n", enrolled.value().name, enrolled.value().device_id,
                     (state_directory / "config.json").string());
}

}  // namespace darezazivuv
