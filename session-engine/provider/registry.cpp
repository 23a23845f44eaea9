/*
 * Validates a decoded providers configuration and keeps it in a registry that answers lookups by
 * provider id. `parse` reads the text into a JSON tree and picks the current or legacy form by
 * whether a top-level "version" key exists. It decodes that form, turns legacy entries into claude
 * providers and passes everything to `ProviderRegistry::build`. `build` runs `check_provider` on
 * each entry, then `check_default` for each driver's default, and returns the first failure
 * through TRY. Only when every check passes are the defaults, providers and builtin flag moved
 * into the registry, which the lookup and listing methods then only read.
 */
#include "session-engine/provider/registry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/json/convert.hpp"
#include "support/json/error_text.hpp"
#include "support/json/reader.hpp"
#include "support/json/record_decode.hpp"

namespace session_engine::provider {
namespace {

// Codex keeps token counts as signed 64-bit integers.
constexpr std::uint64_t kCodexIntegerMax = std::numeric_limits<std::int64_t>::max();

// An empty id fails explicitly, because all_of over an empty range would accept it. The rest are
// byte comparisons, so every byte of a non-ASCII letter such as "é" fails.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool allowed_effort(std::string_view effort) {
  return std::find(std::begin(kReasoningEfforts), std::end(kReasoningEfforts), effort) !=
         std::end(kReasoningEfforts);
}

// isfinite rejects NaN and both infinities. -0.0 passes because -0.0 < 0 is false, so zero,
// negative zero and positive prices are all sound.
bool sound_price(double price) { return std::isfinite(price) && !(price < 0); }

std::string model_prefix(std::string_view id, std::string_view model) {
  return "provider " + std::string(id) + " model " + std::string(model);
}

// At most one of the literal secret and its `_env` variable name may be set, and a set name must
// not be empty. Neither set passes, and an empty literal is not checked here.
support::Result<void> check_secret_pair(std::string_view id, std::string_view field,
                                        const std::optional<std::string>& literal,
                                        const std::optional<std::string>& variable) {
  const std::string f(field);
  if (literal && variable) {
    return support::failure("provider " + std::string(id) + " cannot set both " + f + " and " + f +
                            "_env");
  }
  if (variable && variable->empty()) {
    return support::failure("provider " + std::string(id) + " has an empty " + f + "_env");
  }
  return support::success();
}

// These checks apply to both drivers; `codex` only adds that context_window must be present. They
// run in a fixed order and the first failure is returned, so this order decides which message a
// user sees.
support::Result<void> check_model(std::string_view id, bool codex, const std::string& model_id,
                                  const ProviderModel& model) {
  if (model_id.empty())
    return support::failure("provider " + std::string(id) + " has an empty model id");
  const std::string at = model_prefix(id, model_id);
  if (codex && !model.context_window) {
    return support::failure("codex " + at + " must define context_window");
  }
  // Comparing an optional with 0u is true only when a value is present and is zero, so absent
  // values pass these three checks.
  if (model.context_window == 0u) return support::failure(at + " has a zero context_window");
  if (model.max_output_tokens == 0u) return support::failure(at + " has zero max_output_tokens");
  if (model.auto_compact_token_limit == 0u) {
    return support::failure(at + " has a zero auto_compact_token_limit");
  }
  // A limit equal to the window passes: window 1000 with limit 1000 is accepted, while 1001 fails.
  if (model.auto_compact_token_limit && model.context_window &&
      *model.auto_compact_token_limit > *model.context_window) {
    return support::failure(at + " auto_compact_token_limit exceeds context_window");
  }
  if (const auto& price = model.price) {
    bool sound = sound_price(price->input) && sound_price(price->cached_input) &&
                 sound_price(price->output) &&
                 (!price->cache_write || sound_price(*price->cache_write));
    if (!sound) return support::failure(at + " has a negative or unreadable price");
  }
  // For index i, find over [begin, begin + i) looks for an earlier copy. Each element is tested
  // for empty-or-duplicate before the allowed set. So ["high","high"] passes index 0 and fails as
  // a duplicate at 1, while ["big","big"] fails at index 0 as unsupported.
  for (std::size_t i = 0; i < model.reasoning_efforts.size(); ++i) {
    const std::string& effort = model.reasoning_efforts[i];
    auto earlier = model.reasoning_efforts.begin() + static_cast<std::ptrdiff_t>(i);
    if (effort.empty() || std::find(model.reasoning_efforts.begin(), earlier, effort) != earlier) {
      return support::failure(at + " has an empty or duplicate reasoning effort");
    }
    if (!allowed_effort(effort)) {
      return support::failure(at + " has unsupported reasoning effort " + effort);
    }
  }
  // The default must appear in the model's own list, so with no listed efforts any default fails.
  if (const auto& effort = model.default_reasoning_effort) {
    const auto& efforts = model.reasoning_efforts;
    if (std::find(efforts.begin(), efforts.end(), *effort) == efforts.end()) {
      return support::failure(at + " default reasoning effort " + *effort + " is not supported");
    }
  }
  return support::success();
}

// Driver checks for codex, run after every model has passed check_model. They cover base_url,
// model_template, wire_api, the api_key pair, a non-empty model table, per-model limits,
// modalities and tool calls, and then the default model.
support::Result<void> check_codex(std::string_view id, const CodexProvider& entry) {
  const std::string who = "codex provider " + std::string(id);
  if (entry.base_url.empty()) return support::failure(who + " must define base_url");
  if (entry.model_template && entry.model_template->empty()) {
    return support::failure(who + " has an empty model_template");
  }
  if (entry.wire_api != "responses") {
    return support::failure(who + " wire_api must be responses, got " + entry.wire_api);
  }
  TRY(check_secret_pair(id, "api_key", entry.api_key, entry.api_key_env));
  if (entry.models.empty()) return support::failure(who + " must configure at least one model");
  for (const auto& [model_id, model] : entry.models) {
    const std::string at = who + " model " + model_id;
    // An absent optional compares below any value and passes; 2^63 - 1 passes and 2^63 fails.
    if (model.context_window > kCodexIntegerMax) {
      return support::failure(at + " context_window exceeds Codex's integer range");
    }
    if (model.auto_compact_token_limit > kCodexIntegerMax) {
      return support::failure(at + " auto_compact_token_limit exceeds Codex's integer range");
    }
    const auto& modalities = model.input_modalities;
    // Text is required before the allowed set is checked, so ["image"] reports the missing text
    // modality. After that, the first unknown modality in list order is named, e.g. "video" in
    // ["text","video","x"].
    if (std::find(modalities.begin(), modalities.end(), "text") == modalities.end()) {
      return support::failure(at + " must support the text input modality");
    }
    for (const std::string& modality : modalities) {
      if (modality != "text" && modality != "image" && modality != "audio") {
        return support::failure(at + " has unsupported input modality " + modality);
      }
    }
    // Only an explicit false fails; an absent or null tool_calls passes.
    if (model.tool_calls == false) return support::failure(at + " must support tool calls");
  }
  if (!entry.models.contains(entry.default_model)) {
    return support::failure("provider " + std::string(id) + " default model " +
                            entry.default_model + " is not configured");
  }
  return support::success();
}

// The auth_token pair is checked before the api_key pair. The default model is tested only when a
// model table exists, so a claude entry with no models may name any default.
support::Result<void> check_claude(std::string_view id, const ClaudeProvider& entry) {
  TRY(check_secret_pair(id, "auth_token", entry.auth_token, entry.auth_token_env));
  TRY(check_secret_pair(id, "api_key", entry.api_key, entry.api_key_env));
  if (entry.default_model && !entry.models.empty() &&
      !entry.models.contains(*entry.default_model)) {
    return support::failure("provider " + std::string(id) + " default model " +
                            *entry.default_model + " is not configured");
  }
  return support::success();
}

// The id is checked first, then each model, then the driver checks, so a codex model error is
// reported before a wrong wire_api.
support::Result<void> check_provider(const std::string& id, const ProviderConfig& entry) {
  if (!valid_id(id)) {
    return support::failure("provider id " + support::json::quoted(id) +
                            " must contain only ASCII letters, digits, '-' or '_'");
  }
  const bool codex = entry.driver() == Driver::codex;
  for (const auto& [model_id, model] : entry.model_table()) {
    TRY(check_model(id, codex, model_id, model));
  }
  if (const auto* c = entry.codex()) return check_codex(id, *c);
  return check_claude(id, *entry.claude());
}

// An absent default passes. The message names the other driver: a claude default pointing at a
// codex provider reads "uses the codex driver".
support::Result<void> check_default(const ProviderMap& providers, std::string_view driver_name,
                                    Driver driver, const std::optional<std::string>& id) {
  if (!id) return support::success();
  auto found = providers.find(*id);
  const std::string head = "default " + std::string(driver_name) + " provider " + *id;
  if (found == providers.end()) return support::failure(head + " is not defined");
  if (found->second.driver() != driver) {
    return support::failure(head + " uses the " + (driver == Driver::claude ? "codex" : "claude") +
                            " driver");
  }
  return support::success();
}

}  // namespace

// Every provider is checked before either default, and the claude default before the codex one.
// The inputs are taken by value and moved into the registry only when everything passes.
support::Result<ProviderRegistry> ProviderRegistry::build(ProviderDefaults defaults,
                                                          ProviderMap providers, bool builtin) {
  for (const auto& [id, entry] : providers) {
    TRY(check_provider(id, entry));
  }
  TRY(check_default(providers, "claude", Driver::claude, defaults.claude));
  TRY(check_default(providers, "codex", Driver::codex, defaults.codex));
  ProviderRegistry registry;
  registry.defaults_ = std::move(defaults);
  registry.providers_ = std::move(providers);
  registry.builtin_ = builtin;
  return registry;
}

const ProviderConfig* ProviderRegistry::get(std::string_view id) const {
  auto found = providers_.find(std::string(id));
  return found == providers_.end() ? nullptr : &found->second;
}

std::vector<std::string> ProviderRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [id, entry] : providers_) out.push_back(id);
  return out;
}

// Nothing is sorted here; the order is the map's, which the tests show as byte order ("B" before
// "a"). Each view refers to a key inside providers_.
std::vector<std::pair<std::string_view, const ProviderConfig*>> ProviderRegistry::sorted_names()
    const {
  std::vector<std::pair<std::string_view, const ProviderConfig*>> out;
  for (const auto& [id, entry] : providers_) out.emplace_back(id, &entry);
  return out;
}

support::Result<ProviderRegistry> parse(std::string_view text) {
  namespace json = support::json;
  auto tree = json::read(text);
  if (!tree)
    return support::failure(tree.error().to_error().context("invalid providers config JSON"));
  json::Node& root = tree.value();
  // Canonicalized before the version test, so the test and both decoders see the same tree; the
  // tests show a repeated key taking its last value.
  json::canonicalize(root);
  // Positions point into the file; an array form that runs long is told as
  // a JSON value's would be, as the file is decoded after it was read.
  const json::DecodeOptions options{.positions = true,
                                    .excess = json::ExcessElements::fewer_in_array};
  // Any "version" key, even null or text, selects the current form. A bad version is therefore a
  // v2 decode error and never falls back to legacy.
  const bool current =
      root.is_object() && std::any_of(root.members().begin(), root.members().end(),
                                      [](const json::Member& m) { return m.key == "version"; });
  if (current) {
    auto file = json::decode<ProvidersFileV2>(root, options);
    if (!file)
      return support::failure(file.error().to_error().context("invalid providers config v2"));
    // The version number is checked only after the whole file decodes, so {"version":7} fails
    // first on the missing providers field.
    if (file.value().version != 2) {
      return support::failure("unsupported providers config version " +
                              std::to_string(file.value().version));
    }
    if (!file.value().builtin && file.value().providers.empty()) {
      return support::failure(
          "providers config sets builtin=false but defines no providers, so no session could "
          "ever run");
    }
    auto& v2 = file.value();
    return ProviderRegistry::build(std::move(v2.default_providers), std::move(v2.providers),
                                   v2.builtin);
  }
  auto file = json::decode<ProvidersFileV1>(root, options);
  if (!file)
    return support::failure(file.error().to_error().context("invalid legacy providers config"));
  ProviderMap providers;
  // Each legacy entry becomes a claude provider with no model table. `model` becomes
  // default_model, which check_claude then leaves untested because the table is empty.
  for (auto& [id, legacy] : file.value().providers) {
    ClaudeProvider entry;
    entry.base_url = std::move(legacy.base_url);
    entry.auth_token = std::move(legacy.auth_token);
    entry.api_key = std::move(legacy.api_key);
    entry.small_fast_model = std::move(legacy.small_fast_model);
    entry.default_model = std::move(legacy.model);
    providers.emplace(id, std::move(entry));
  }
  // The legacy form has only a claude default, and builtin is always true for it.
  ProviderDefaults defaults{.claude = std::move(file.value().default_provider), .codex = {}};
  return ProviderRegistry::build(std::move(defaults), std::move(providers), /*builtin=*/true);
}

}  // namespace session_engine::provider
