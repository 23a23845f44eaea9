#pragma once
// The local listener's guards against DNS rebinding and cross-site requests.
//
// A loopback port reaches every local account and, through a browser, more
// than that: a page on any site can make the browser send requests to
// 127.0.0.1, and a name the attacker controls can be rebound to 127.0.0.1
// after the page loaded. The guards look only at the request head, before the
// service sees anything, and refuse:
//   - a `Host` that is missing, repeated, or not an IP literal (IPv4, or IPv6
//     in brackets) or `localhost` (any case), with or without a port: a
//     rebound name arrives with the attacker's name as its Host;
//   - an `Origin` that is not `http://` followed by the request's own Host
//     (any case), `null` included: a cross-origin page;
//   - `Sec-Fetch-Site` `cross-site` or `same-site`: a page on another site,
//     or on another port of this machine, which counts as the same site.
// curl and scripts send neither Origin nor Sec-Fetch-Site and are served.
// The hub path is authenticated by the device certificate and is not guarded.

#include <optional>
#include <string_view>

#include "darezazivuv/http/service.hpp"

namespace darezazivuv::http {

// Why the local listener refuses `head` (a short plain-text reason for the
// 403 body), or nullopt when the request may reach the service.
std::optional<std::string_view> listener_refusal(const RequestHead& head);

}  // namespace darezazivuv::http
