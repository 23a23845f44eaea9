/*
 * Produces the model catalogue of the built-in claude harness. A new claude child is asked for its
 * models by a control request. The list is normalised and cached in the catalog under the harness
 * key and the CLI version. `claude_model_catalogue` answers from the memo first, then from the
 * stored row, refreshing it in the background when stale, and otherwise from a fresh ask.
 * `catalogue_models` merges such a catalogue with an endpoint's live list: catalogue order comes
 * first, and only models the endpoint serves are kept.
 */
#include "session-engine/engine/claude_catalogue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "claude-agent-sdk/direct_requests.hpp"
#include "claude-agent-sdk/outgoing.hpp"
#include "claude-agent-sdk/process.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-engine/engine/engine_impl.hpp"
#include "session-engine/provider/registry.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/blocking.hpp"
#include "support/deadline.hpp"
#include "support/time_text.hpp"
#include "support/uuid.hpp"

namespace session_engine::engine {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

namespace {

// Returns a pointer into `object`, not a copy. It is null when `object` is not an object, lacks
// the key, or holds a non-string there; callers skip such entries.
const std::string* catalogue_text(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                     : nullptr;
}

// Asks one new claude child for its raw model list. The child is ended when
// this returns, answered or not.
awaitable<support::Result<json>> ask_raw_catalogue(std::string program) {
  auto executor = co_await asio::this_coro::executor;
  claude::ClaudeOptions options;
  options.program = std::move(program);
  auto spawned = claude::ClaudeProcess::spawn(executor, std::move(options));
  if (!spawned) co_return support::failure(std::move(spawned).error());
  claude::ClaudeProcess process = std::move(spawned).value();

  // A fresh id ties the answer read from stdout to this request.
  std::string id = support::new_uuid_v7().to_string();
  claude::OutgoingMessage request = claude::OutgoingControlRequest{id, claude::ListModelsRequest{}};
  auto sending = process.stdin_writer.send(std::move(request));
  CO_TRY(co_await std::move(sending));
  // `within` gives an empty result on timeout and the listing's own result otherwise, hence the
  // two checks below.
  auto listing = support::within(kCatalogueAnswerBound, claude::list_models(process.stdout_lines, id));
  auto models = co_await std::move(listing);
  if (!models) co_return support::failure("timed out asking claude for its model catalogue");
  if (!*models) co_return support::failure(std::move(*models).error());
  co_return json(std::move(models->value()));
}

// The age test of a stored catalogue: fresh when its time reads and lies at
// most `kCatalogueFreshness` before now (a time ahead of now is fresh too).
bool stored_is_fresh(const std::string& fetched_at, const support::Clock& clock) {
  auto stamp = support::parse_rfc3339(fetched_at);
  if (!stamp) return false;
  const auto now = support::to_utc_instant(clock.now_system());
  // Age is computed field by field. For example, now 100.2 s and stamp 99.9 s give 1 s minus 700
  // ms, which is 300 ms. The nanosecond fields are cast to signed so that a smaller fraction
  // subtracts instead of wrapping. A stamp ahead of now gives a negative age, which counts as
  // fresh.
  const auto age = std::chrono::seconds(now.seconds - stamp.value().seconds) +
                   std::chrono::nanoseconds(static_cast<std::int64_t>(now.nanoseconds) -
                                            static_cast<std::int64_t>(stamp.value().nanoseconds));
  return age <= kCatalogueFreshness;
}

// Refreshes the stored catalogue; nobody waits for it.
awaitable<void> refresh_catalogue(std::shared_ptr<session_log::Catalog> catalog,
                                  std::filesystem::path program) {
  // The result is discarded: `ask_claude_catalogue` already logs its failures and writes the cache
  // itself.
  auto asking = ask_claude_catalogue(std::move(catalog), std::move(program));
  (void)co_await std::move(asking);
}

}  // namespace

json normalise_catalogue(const json& raw) {
  json out = json::array();
  if (!raw.is_array()) return out;
  // Records the keys already emitted, so two aliases of one model yield one entry.
  std::set<std::string, std::less<>> produced;
  for (const json& entry : raw) {
    const std::string* value = catalogue_text(entry, "value");
    // Entries without a string value are dropped, and so is the "default" entry.
    if (value == nullptr || *value == "default") continue;
    const std::string* resolved = catalogue_text(entry, "resolvedModel");
    // For example, {"value":"a","resolvedModel":"m1"} becomes value "m1" with alias "a". A later
    // entry that also resolves to "m1" is dropped; an entry without resolvedModel keys on its own
    // value.
    std::string key = resolved ? *resolved : *value;
    if (!produced.insert(key).second) continue;
    json copy = entry;
    copy["alias"] = *value;
    copy["value"] = std::move(key);
    out.push_back(std::move(copy));
  }
  return out;
}

json catalogue_models(const std::optional<json>& catalogue, const json& live) {
  std::vector<json> items;
  // When `live` is not an array, the index stays empty, every catalogue entry is dropped, and the
  // result is an empty array.
  if (live.is_array()) items.assign(live.begin(), live.end());
  // By value; of two items with one value the later one is indexed.
  std::map<std::string, const json*, std::less<>> index;
  for (const json& item : items) {
    if (const std::string* value = catalogue_text(item, "value")) index[*value] = &item;
  }

  json out = json::array();
  std::set<std::string, std::less<>> added;
  if (catalogue && catalogue->is_array()) {
    for (const json& entry : *catalogue) {
      const std::string* value = catalogue_text(entry, "value");
      if (value == nullptr) continue;
      // The base is the value up to the first '['; with no '[' the whole value is the base. For
      // example, "m1[1m]" looks up "m1", and a live displayName "Model" becomes "Model [1m]".
      const std::string_view base = std::string_view(*value).substr(0, value->find('['));
      auto found = index.find(base);
      // A model the endpoint does not serve is left out.
      if (found == index.end()) continue;
      json copy = entry;
      if (const std::string* name = catalogue_text(*found->second, "displayName")) {
        copy["displayName"] =
            base.size() == value->size() ? *name : *name + " " + value->substr(base.size());
      }
      // Of catalogue entries with one value, only the first is kept.
      if (added.insert(*value).second) out.push_back(std::move(copy));
    }
  }
  // Live items the catalogue did not produce follow, in live order. Only full values are recorded,
  // so a live "m1" still follows a catalogue "m1[1m]".
  for (const json& item : items) {
    const std::string* value = catalogue_text(item, "value");
    if (value != nullptr && added.insert(*value).second) out.push_back(item);
  }
  return out;
}

awaitable<std::optional<json>> ask_claude_catalogue(std::shared_ptr<session_log::Catalog> catalog,
                                                    std::filesystem::path program) {
  auto asking = ask_raw_catalogue(program.string());
  auto raw = co_await std::move(asking);
  if (!raw) {
    kEngineLog.debug("could not ask claude for its model catalogue", {{"err", raw.error()}});
    co_return std::nullopt;
  }
  json models = normalise_catalogue(raw.value());

  // The CLI's version names the endpoint of the cached row; when it cannot be read, the row is
  // stored under "claude".
  auto probing = claude::claude_version(co_await asio::this_coro::executor, program.string());
  auto version = co_await std::move(probing);
  std::string endpoint = "claude";
  if (version) {
    endpoint = std::move(version).value();
  } else {
    kEngineLog.debug("could not read the agent CLI version", {{"err", version.error()}});
  }

  // `models` is captured by copy because it is also returned below.
  auto write = [catalog = std::move(catalog), endpoint = std::move(endpoint), models] {
    return session_log::catalog::cache_provider_models(*catalog, kClaudeHarnessKey, endpoint,
                                                       models);
  };
  // A failed write is only logged; the caller still gets the models.
  auto written = co_await support::blocking(std::move(write));
  if (!written) {
    kEngineLog.warn("failed to persist harness model catalogue", {{"err", written.error()}});
  }
  co_return models;
}

awaitable<std::optional<ModelListing>> claude_model_catalogue(Engine& engine, ListingMemo& memo) {
  // When `providers().builtin()` is false, there is no harness catalogue to give.
  if (!engine.providers().builtin()) co_return std::nullopt;
  if (auto remembered = memo.fresh_any_endpoint(kClaudeHarnessKey)) co_return *remembered;

  auto read = [catalog = engine.catalog()] {
    return session_log::catalog::provider_models(*catalog, kClaudeHarnessKey);
  };
  auto stored = co_await support::blocking(std::move(read));
  std::optional<ModelListing> answer;
  if (stored && stored.value()) {
    auto& row = *stored.value();
    // A stale row is still answered at once. The detached refresh updates the row in the catalog
    // for later reads.
    if (!stored_is_fresh(row.fetched_at, memo.clock())) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     refresh_catalogue(engine.catalog(), engine.claude_program()), asio::detached);
    }
    answer = ModelListing{row.fetched_at, std::move(row.models), false};
  } else {
    // With no stored row, or when it cannot be read, the caller waits for a live ask; a failed ask
    // leaves the answer empty.
    auto asking = ask_claude_catalogue(engine.catalog(), engine.claude_program());
    if (auto models = co_await std::move(asking)) {
      answer = ModelListing{std::nullopt, std::move(*models), true};
    }
  }
  // The answer is stored in the memo under the harness key with no endpoint, whether or not it
  // holds a listing.
  memo.store(std::string(kClaudeHarnessKey), std::nullopt, answer);
  co_return answer;
}

}  // namespace session_engine::engine
