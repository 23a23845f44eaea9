/*
 * Answers questions about a provider entry by visiting whichever driver record the variant holds.
 * It also turns the entry's model table into listing JSON and the per-driver defaults into text.
 */
#include "session-engine/provider/config.hpp"

#include <algorithm>

#include "session-engine/provider/catalog.hpp"
#include "support/json/record_encode.hpp"

namespace session_engine::provider {

const std::optional<std::string>& ProviderConfig::name() const {
  return std::visit(
      [](const auto& entry) -> const std::optional<std::string>& { return entry.name; },
      static_cast<const variant&>(*this));
}

std::optional<std::string> ProviderConfig::default_model() const {
  // A Codex default_model is a required string. A Claude entry holds an optional one, and claude()
  // cannot be null once codex() is.
  if (const auto* c = codex()) return c->default_model;
  return claude()->default_model;
}

const ModelTable& ProviderConfig::model_table() const {
  return std::visit([](const auto& entry) -> const ModelTable& { return entry.models; },
                    static_cast<const variant&>(*this));
}

bool ProviderConfig::has_model(std::string_view model) const {
  const ModelTable& models = model_table();
  // An empty table places no restriction on the model id.
  return models.empty() || models.contains(std::string(model));
}

bool ProviderConfig::model_allows_value(std::string_view model, std::string_view effort) const {
  const ModelTable& models = model_table();
  auto found = models.find(std::string(model));
  // An unlisted model allows any effort. Example: a model listing ["low","high"] refuses "max",
  // while a model with no efforts allows it.
  if (found == models.end()) return true;
  const auto& efforts = found->second.reasoning_efforts;
  return efforts.empty() || std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

nlohmann::json ProviderConfig::models() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, model] : model_table()) out.push_back(model_listing(id, model));
  return out;
}

// The ProviderDefaults description writes unset ids as null.
std::string ProviderDefaults::serialize() const { return support::json::encode(*this); }

}  // namespace session_engine::provider
