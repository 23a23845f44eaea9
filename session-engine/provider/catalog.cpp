/*
 * Builds the Codex model catalogue and the model listing entries. It finds Codex's model cache
 * through the environment, reads and parses it, and picks the first cached entry whose "slug"
 * equals the provider's model_template. It then copies that entry once per provider model and
 * writes the model's own metadata over the copy. Each call reads the environment and the file anew
 * and keeps nothing between calls.
 */
#include "session-engine/provider/catalog.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "session-engine/provider/toml.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace session_engine::provider {
namespace {

using nlohmann::json;

// Unset optionals become JSON null rather than a missing key, so callers always find every key
// present.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// CODEX_HOME wins over HOME. With CODEX_HOME=/x the path is /x/models_cache.json. With only
// HOME=/h set, it is /h/.codex/models_cache.json.
support::Result<std::filesystem::path> template_path(const Environment& environment) {
  if (auto home = environment("CODEX_HOME"))
    return std::filesystem::path(*home) / "models_cache.json";
  // HOME stands where the Windows build reads USERPROFILE.
  if (auto profile = environment("HOME")) {
    return std::filesystem::path(*profile) / ".codex/models_cache.json";
  }
  return support::failure("HOME is unset; cannot locate Codex model metadata");
}

support::Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The error carries only the system message; codex_model_catalog adds the path as context around
  // it.
  if (!in) return support::failure(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file is not an error here; only a stream failure during the read (badbit) is.
  if (in.bad()) return support::failure(std::string("read error"));
  return text;
}

// For each effort in file order, the first template level that is an object whose "effort" string
// equals it is copied whole; if none matches, {"effort": e, "description": e} stands in. Example:
// efforts ["low","max"] against template levels for "low" and "high" give the template's "low"
// object, then {"effort":"max","description":"max"}. An empty efforts list gives an empty array.
json reasoning_levels(const std::vector<std::string>& efforts, const json& template_levels) {
  json out = json::array();
  for (const std::string& effort : efforts) {
    const json* chosen = nullptr;
    for (const json& level : template_levels) {
      auto it = level.is_object() ? level.find("effort") : level.end();
      if (level.is_object() && it != level.end() && it->is_string() && *it == effort) {
        chosen = &level;
        break;
      }
    }
    out.push_back(chosen ? *chosen : json{{"effort", effort}, {"description", effort}});
  }
  return out;
}

}  // namespace

support::Result<std::optional<json>> codex_model_catalog(const CodexProvider& entry,
                                                         const Environment& environment) {
  // No template means no catalogue: success with nullopt, read before the environment or the file
  // is touched.
  if (!entry.model_template) return std::optional<json>();
  const std::string& slug = *entry.model_template;
  TRY(auto path, template_path(environment));
  auto text = read_whole(path);
  // The read failure stays as the cause beneath the path context.
  if (!text) {
    return support::failure(std::move(text).error().context(
        "failed to read Codex model metadata template " + path.string()));
  }
  auto tree = support::json::read(text.value());
  if (!tree) {
    return support::failure(
        tree.error().to_error().context("invalid Codex model cache " + path.string()));
  }
  // If the cache is not an object or has no "models" array, chosen stays null and the failure
  // names the template as missing.
  const json cache = support::json::to_value(tree.value());
  const json* chosen = nullptr;
  if (auto models = cache.is_object() ? cache.find("models") : cache.end();
      cache.is_object() && models != cache.end() && models->is_array()) {
    for (const json& candidate : *models) {
      if (!candidate.is_object()) continue;
      auto found = candidate.find("slug");
      // The slug must match byte for byte; if the cache repeats a slug, the first one is used.
      if (found != candidate.end() && found->is_string() && *found == slug) {
        chosen = &candidate;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return support::failure("Codex model cache does not contain template " + slug);
  }
  // Stays empty when the template has no array of levels, so every effort then takes the minimal
  // fallback form.
  json template_levels = json::array();
  if (chosen->is_object()) {
    auto levels = chosen->find("supported_reasoning_levels");
    if (levels != chosen->end() && levels->is_array()) template_levels = *levels;
  }

  json entries = json::array();
  // ModelTable is ordered by id, so priorities run 0, 1, 2… in byte order of the model ids.
  std::uint64_t priority = 0;
  for (const auto& [model_id, model] : entry.models) {
    if (!chosen->is_object()) {
      return support::failure("Codex model template " + slug + " is not an object");
    }
    // Checked per model, so a later model can fail after earlier ones were built; the partly built
    // list is then dropped.
    if (!model.context_window) {
      return support::failure("codex model " + model_id +
                              " has no context_window for the model catalog");
    }
    // Starting from a whole copy keeps every template key this code does not set; the assignments
    // below replace the ones that belong to this provider's model.
    json item = *chosen;
    item["slug"] = model_id;
    item["display_name"] = model.display_name.value_or(model_id);
    item["description"] = or_null(model.description);
    item["priority"] = priority++;
    item["visibility"] = "list";
    item["supported_in_api"] = true;
    item["availability_nux"] = nullptr;
    item["upgrade"] = nullptr;
    item["additional_speed_tiers"] = json::array();
    item["service_tiers"] = json::array();
    item["default_service_tier"] = nullptr;
    // Both the window and its maximum take the provider's context_window.
    item["context_window"] = *model.context_window;
    item["max_context_window"] = *model.context_window;
    if (model.auto_compact_token_limit) {
      item["auto_compact_token_limit"] = *model.auto_compact_token_limit;
    } else {
      // The template's own limit is removed rather than inherited when the provider gives none.
      item.erase("auto_compact_token_limit");
    }
    item["supports_parallel_tool_calls"] = model.parallel_tool_calls.value_or(false);
    item["input_modalities"] = model.input_modalities;
    item["supports_image_detail_original"] = false;
    item["support_verbosity"] = false;
    item["default_verbosity"] = nullptr;
    item["use_responses_lite"] = false;
    item["supports_search_tool"] = false;
    // True exactly when the model lists at least one reasoning effort.
    item["supports_reasoning_summary_parameter"] = !model.reasoning_efforts.empty();
    item["default_reasoning_level"] = or_null(model.default_reasoning_effort);
    item["supported_reasoning_levels"] = reasoning_levels(model.reasoning_efforts, template_levels);
    entries.push_back(std::move(item));
  }
  return std::optional<json>(json{{"models", std::move(entries)}});
}

// Only a Codex entry can have a catalogue; a Claude entry fails here rather than yielding nullopt.
support::Result<std::optional<json>> codex_model_catalog(const ProviderConfig& entry,
                                                         const Environment& environment) {
  const CodexProvider* codex = entry.codex();
  if (codex == nullptr)
    return support::failure("claude provider cannot build a codex model catalog");
  return codex_model_catalog(*codex, environment);
}

// Example: session "abc" gives "fernhollow-codex-models-abc.json"; the id is inserted unchanged.
std::string codex_model_catalog_file_name(std::string_view session_id) {
  return "fernhollow-codex-models-" + std::string(session_id) + ".json";
}

// The path text goes through toml_basic_string so the whole value parses as one TOML string.
std::string codex_model_catalog_override(const std::filesystem::path& file) {
  return "model_catalog_json=" + toml_basic_string(file.string());
}

// Needs no template or file: a missing display name falls back to the id, and other unset values
// become null.
json model_listing(std::string_view model_id, const ProviderModel& model) {
  return {
      {"value", model_id},
      {"displayName", model.display_name.value_or(std::string(model_id))},
      {"description", or_null(model.description)},
      {"contextWindow", or_null(model.context_window)},
      {"maxOutputTokens", or_null(model.max_output_tokens)},
      {"inputModalities", model.input_modalities},
      {"toolCalls", or_null(model.tool_calls)},
      {"parallelToolCalls", or_null(model.parallel_tool_calls)},
      {"structuredOutput", or_null(model.structured_output)},
      {"reasoningEfforts", model.reasoning_efforts},
      {"defaultReasoningEffort", or_null(model.default_reasoning_effort)},
  };
}

}  // namespace session_engine::provider
