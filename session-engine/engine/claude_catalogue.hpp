#pragma once
// The models the claude program offers under its own login, and how a
// catalogue meets an endpoint's live listing.
//
// claude says which models it offers when a short-lived child is sent a
// `list_models` control request. Starting it costs seconds, so the answer is
// stored in the catalog under the reserved key "(claude-harness)" (with the
// program's version text as its endpoint) and served from there: from the
// memo for 60 seconds, from the stored row while it is at most 6 hours old,
// and from the stored row plus a background refresh when it is older. Only
// when nothing is stored does a caller wait for a child. None of it happens
// when the registry does not offer the agent's own login (`builtin` off).
// Nothing here fails: a failure is an absent catalogue and a log line.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "session-engine/engine/model_listing.hpp"

namespace session_log {
class Catalog;
}

namespace session_engine::engine {

class Engine;

// The key of the catalogue in the catalog and the memo; no provider can have
// it, since provider names hold only ASCII letters, digits, '-' and '_'.
inline constexpr std::string_view kClaudeHarnessKey = "(claude-harness)";
// A stored catalogue younger than this (or exactly this old) is served as it
// is; an older one is served while it is refreshed.
inline constexpr std::chrono::seconds kCatalogueFreshness{21'600};
// How long claude may take to answer `list_models` once it has been asked.
inline constexpr std::chrono::seconds kCatalogueAnswerBound{20};

// claude's raw model list made the daemon's: entries whose "value" is a text
// other than "default", each with "value" replaced by its text
// "resolvedModel" (if any) and "alias" set to its former "value"; of entries
// that resolve to the same model the first stays. Anything but an array
// gives an empty array.
nlohmann::json normalise_catalogue(const nlohmann::json& raw);

// A catalogue met with an endpoint's live listing: the catalogue's entries
// whose model (the "value" up to its first '[') the listing has, named with
// the listing's "displayName" (plus the bracketed rest of the value), then the
// listing's other entries; no "value" twice. Without a catalogue, the
// listing's entries with a text "value", each value once.
nlohmann::json catalogue_models(const std::optional<nlohmann::json>& catalogue,
                                const nlohmann::json& live);

// Asks a new child of `program` for its catalogue, normalises it and stores
// it in `catalog` with the program's `--version` text ("claude" when that
// cannot be read). None when the child could not be asked; nothing is stored
// then. The child, and its version probe, are ended as soon as they answered
// or their bound passed.
boost::asio::awaitable<std::optional<nlohmann::json>> ask_claude_catalogue(
    std::shared_ptr<session_log::Catalog> catalog, std::filesystem::path program);

// The catalogue as callers see it (see above); the background refresh holds
// the catalog and the program, not the engine.
boost::asio::awaitable<std::optional<ModelListing>> claude_model_catalogue(Engine& engine,
                                                                           ListingMemo& memo);

}  // namespace session_engine::engine
