#pragma once
// The hub's reply to a successful enrolment: what it tells a device it has
// accepted. Read only; the daemon never writes one.

#include <string>
#include <string_view>
#include <tuple>

#include "support/json/decode_error.hpp"
#include "support/json/record.hpp"

namespace tunnel {

struct Enrolled {
  std::string device_id;        // the id the hub derived; must equal ours
  std::string name;             // the device's name at the hub
  std::string certificate;      // PEM of the device certificate
  std::string ca;               // PEM of the hub's CA
  std::string tunnel_endpoint;  // host:port of the hub's tunnel listener
  std::string tunnel_name;      // the name the tunnel certificate is valid for

  friend bool operator==(const Enrolled&, const Enrolled&) = default;
};

// Reads the reply body: one JSON object (unknown keys skipped) or an array of
// the six strings in field order, nothing after it but white space.
support::json::DecodeResult<Enrolled> decode_enrolled(std::string_view text);

}  // namespace tunnel

template <>
struct support::json::Describe<tunnel::Enrolled> {
  static constexpr std::string_view name = "Enrolled";
  static constexpr auto fields = std::tuple{
      field("device_id", &tunnel::Enrolled::device_id),
      field("name", &tunnel::Enrolled::name),
      field("certificate", &tunnel::Enrolled::certificate),
      field("ca", &tunnel::Enrolled::ca),
      field("tunnel_endpoint", &tunnel::Enrolled::tunnel_endpoint),
      field("tunnel_name", &tunnel::Enrolled::tunnel_name),
  };
};
