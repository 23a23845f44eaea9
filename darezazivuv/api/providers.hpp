#pragma once
// GET /api/v1/providers: which providers the daemon can run sessions on,
// the models each offers, and the defaults, so a client can offer a choice
// before it creates a session.
//
// A provider's models are those of the providers file; a claude provider
// that names none gets the models learned at run time: from its endpoint
// (with the stored listing as fallback) when it has a base URL, from the
// claude program's own catalogue when it has none. Every look-up goes
// through the router's listing memo, so a warm request makes no outside
// call. Nothing fails the request: a look-up that fails is a missing
// listing, a null or a provider left as configured.

#include <boost/asio/awaitable.hpp>

#include "darezazivuv/api/call.hpp"

namespace darezazivuv::api {

// The answer object, keys in byte order: "agent" (the version text of the
// claude whose catalogue is stored, or null), "default" (the claude
// default provider), "defaults" ({"claude", "codex"}), "native" (the
// listing of sessions on the agent's own login, or null) and "providers"
// (in name order, each with "displayName", "driver", "models", and
// "modelsFrom" "live" or "cache" plus "modelsFetchedAt" for a stored
// listing, when its models were learned).
boost::asio::awaitable<http::Response> list_providers(Call& call);

}  // namespace darezazivuv::api
