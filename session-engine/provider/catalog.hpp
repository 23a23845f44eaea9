#pragma once
// The Codex model catalogue of a provider, and the model listing entries the
// HTTP API shows.
//
// Codex behaves by the metadata it keeps for each model (context window,
// compaction limit, modalities, reasoning levels, ...). A provider's own
// models need such metadata too, so when a Codex provider names a
// `model_template`, each of its models gets a copy of that entry of Codex's
// own model cache (`models_cache.json` under CODEX_HOME, else under
// `$HOME/.codex`) with the provider's metadata written over it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "session-engine/provider/config.hpp"
#include "session-engine/provider/environment.hpp"
#include "support/error.hpp"

namespace session_engine::provider {

// The catalogue document {"models": [entry per model, in id order]}; nullopt
// when the provider names no template. Reads `environment` and the template
// file afresh at each call and writes nothing. Fails with "claude provider
// cannot build a codex model catalog", "HOME is unset; cannot locate Codex
// model metadata", "failed to read Codex model metadata template {path}",
// "invalid Codex model cache {path}" (cause beneath), "Codex model cache does
// not contain template {slug}", "Codex model template {slug} is not an
// object" or "codex model {model} has no context_window for the model
// catalog".
support::Result<std::optional<nlohmann::json>> codex_model_catalog(const CodexProvider& entry,
                                                                   const Environment& environment);
support::Result<std::optional<nlohmann::json>> codex_model_catalog(const ProviderConfig& entry,
                                                                   const Environment& environment);

// The catalogue file of session `session_id`: "fernhollow-codex-models-{id}.json".
std::string codex_model_catalog_file_name(std::string_view session_id);

// The "-c" value that points codex at a catalogue file:
// model_catalog_json="<path>", the path as a TOML basic string.
std::string codex_model_catalog_override(const std::filesystem::path& file);

// The listing entry of one model, in camelCase: value, displayName,
// description, contextWindow, maxOutputTokens, inputModalities, toolCalls,
// parallelToolCalls, structuredOutput, reasoningEfforts,
// defaultReasoningEffort (null where the file leaves a value unset).
nlohmann::json model_listing(std::string_view model_id, const ProviderModel& model);

}  // namespace session_engine::provider
