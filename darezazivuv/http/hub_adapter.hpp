#pragma once
// The local listener's service offered to the hub link, so one object (one
// set of registries, one idempotency guard) answers both: a sign-in started
// through the hub can be finished locally, and a repeat through the other
// path is recognised.

#include <memory>

#include "darezazivuv/http/service.hpp"
#include "fernhollow-tunnel/router.hpp"

namespace darezazivuv::http {

// A router for the hub link that hands each request to `service`: the head
// as the hub sent it (its authority as the `host` header when it carries
// none) and the hub's complete body as a single chunk.
std::shared_ptr<tunnel::Router> hub_router(std::shared_ptr<Service> service);

}  // namespace darezazivuv::http
