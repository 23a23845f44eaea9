// How full claude's context is, read from the events it writes: the usage of
// the last main-conversation assistant message, set against the context
// window that the turn's result reports for that model.

#include <nlohmann/json.hpp>

#include "session-engine/harness/harness_actor.hpp"

namespace session_engine::harness {

namespace {

// A member that is a non-negative integer, else none.
std::optional<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The context window of `model` among the result's per-model usage: the
// entry of the init model (when it names the same model before any "[…]"
// suffix), else the entry of `model`, else the only entry. None when unknown.
std::optional<std::uint64_t> context_window(const nlohmann::json& model_usage,
                                            const std::optional<std::string>& init_model,
                                            const std::string& model) {
  if (!model_usage.is_object()) return std::nullopt;
  const nlohmann::json* entry = nullptr;
  if (init_model && init_model->substr(0, init_model->find('[')) == model) {
    if (auto it = model_usage.find(*init_model); it != model_usage.end()) entry = &*it;
  }
  if (entry == nullptr) {
    if (auto it = model_usage.find(model); it != model_usage.end()) entry = &*it;
  }
  if (entry == nullptr && model_usage.size() == 1) entry = &model_usage.begin().value();
  if (entry == nullptr) return std::nullopt;
  auto window = count_member(*entry, "contextWindow");
  if (!window || *window == 0) return std::nullopt;
  return window;
}

bool is_empty_reading(const std::optional<claude::ContextUsage>& usage) {
  return usage && !usage->percentage && !usage->total_tokens && !usage->max_tokens;
}

}  // namespace

void HarnessActor::read_claude_context_usage(const claude::Event& event) {
  if (const auto* system = std::get_if<claude::SystemEvent>(&event)) {
    if (const auto* init = std::get_if<claude::SystemInit>(system)) {
      init_model_ = init->model;
    } else if (std::holds_alternative<claude::CompactBoundary>(*system)) {
      // The compaction emptied the context; what is left is unknown until
      // measured again.
      publish_state_update();
    }
    return;
  }
  if (const auto* assistant = std::get_if<claude::AssistantEvent>(&event)) {
    if (assistant->parent_tool_use_id || assistant->message.model == "<synthetic>") return;
    const auto& extra = assistant->message.extra;
    auto found = extra.find("usage");
    if (found == extra.end()) return;
    const nlohmann::json& usage = found->second;
    const auto input = count_member(usage, "input_tokens");
    if (!input) return;
    const std::uint64_t total = *input +
                                count_member(usage, "cache_creation_input_tokens").value_or(0) +
                                count_member(usage, "cache_read_input_tokens").value_or(0) +
                                count_member(usage, "output_tokens").value_or(0);
    last_usage_reading_.emplace(assistant->message.model, total);
    return;
  }
  const auto* result = std::get_if<claude::ResultEvent>(&event);
  if (result == nullptr) return;
  if (!last_usage_reading_) {
    // Nothing read since the figures were reset: ask claude itself.
    if (is_empty_reading(context_usage_)) record_context_usage();
    return;
  }
  const auto& [model, total] = *last_usage_reading_;
  std::optional<std::uint64_t> window;
  if (auto it = result->extra.find("modelUsage"); it != result->extra.end()) {
    window = context_window(it->second, init_model_, model);
  }
  claude::ContextUsage reading;
  reading.total_tokens = total;
  if (window) {
    reading.percentage = static_cast<double>(total) / static_cast<double>(*window) * 100.0;
    reading.max_tokens = window;
  }
  publish_usage_update(reading);
}

}  // namespace session_engine::harness
