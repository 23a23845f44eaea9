// The claude command line and environment.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "claude-agent-sdk/process.hpp"
#include "support/json/convert.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/utf8.hpp"
#include "support/version.hpp"

namespace claude {
namespace {

// Gives the variable only when it is set and its value is valid UTF-8; a value with invalid bytes
// is treated as unset rather than passed on.
std::optional<std::string> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The `settings` text as an object; anything that is not one counts as empty.
nlohmann::json settings_object(const std::optional<std::string>& settings) {
  if (settings) {
    // Text that does not read as JSON falls through to the empty object, the same as "[1]" or "3",
    // which read but are not objects.
    auto tree = support::json::read(*settings);
    if (tree) {
      nlohmann::json value = support::json::to_value(tree.value());
      if (value.is_object()) return value;
    }
  }
  return nlohmann::json::object();
}

}  // namespace

// Each of the five variables is read through `unicode_variable`; `clear_inherited` is not set here
// and keeps its declared default.
AnthropicEnv AnthropicEnv::from_env() {
  return AnthropicEnv{
      .base_url = unicode_variable("ANTHROPIC_BASE_URL"),
      .auth_token = unicode_variable("ANTHROPIC_AUTH_TOKEN"),
      .api_key = unicode_variable("ANTHROPIC_API_KEY"),
      .model = unicode_variable("ANTHROPIC_MODEL"),
      .small_fast_model = unicode_variable("ANTHROPIC_SMALL_FAST_MODEL"),
  };
}

void AnthropicEnv::apply(job::Command& command) const {
  if (clear_inherited) {
    for (std::string_view name : kAnthropicVariables) command.env_remove(std::string(name));
  }
  // Index i pairs `values[i]` with `kAnthropicVariables[i]`, so this array must list the fields in
  // the same order as the names there. Removal runs before setting, so with `clear_inherited`
  // every listed name is dropped and only the fields set here are given back.
  const std::optional<std::string>* values[] = {&base_url, &auth_token, &api_key, &model,
                                                &small_fast_model};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (*values[i]) command.env(std::string(kAnthropicVariables[i]), **values[i]);
  }
}

// Searches from the back, so the last pair with this name wins: env {{"X","a"},{"X","b"}} gives
// "b", the value `claude_command` applies last.
std::optional<std::string> ClaudeOptions::env_var(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::string settings_text(const ClaudeOptions& options) {
  nlohmann::json object = settings_object(options.settings);
  // `effort` replaces any "effortLevel" already in the settings; with no settings members and no
  // effort the text is empty and `claude_arguments` passes no --settings flag.
  if (options.effort) object["effortLevel"] = *options.effort;
  if (object.empty()) return {};
  return support::json::to_text(object);
}

std::vector<std::string> claude_arguments(const ClaudeOptions& options) {
  std::vector<std::string> out = {"-p", "--input-format=stream-json", "--output-format=stream-json",
                                  "--verbose", "--include-partial-messages"};
  if (options.append_system_prompt) {
    out.push_back("--append-system-prompt=" + *options.append_system_prompt);
  }
  if (std::string settings = settings_text(options); !settings.empty()) {
    out.push_back("--settings=" + settings);
  }
  if (options.mcp_config) out.push_back("--mcp-config=" + *options.mcp_config);
  if (options.skip_permissions) out.push_back("--dangerously-skip-permissions");
  if (options.model) out.push_back("--model=" + *options.model);
  if (options.permission_prompt_tool_stdio) out.push_back("--permission-prompt-tool=stdio");
  // A session that is neither `NewSession` nor `ResumeSession` adds no session flag.
  if (const auto* fresh = std::get_if<NewSession>(&options.session)) {
    out.push_back("--session-id=" + fresh->id.to_string());
  } else if (const auto* resume = std::get_if<ResumeSession>(&options.session)) {
    out.push_back("--resume=" + resume->id);
  }
  out.insert(out.end(), options.args.begin(), options.args.end());
  return out;
}

job::Command claude_command(const ClaudeOptions& options) {
  job::Command command(options.program);
  command.args(claude_arguments(options));
  if (options.cwd) command.current_dir(*options.cwd);
  // Environment order is the Anthropic variables, then the SDK version, then `options.env`, so an
  // entry there with the same name is applied last.
  options.anthropic_env.apply(command);
  command.env("CLAUDE_AGENT_SDK_VERSION", std::string(support::kDaemonVersion));
  for (const auto& [name, value] : options.env) command.env(name, value);
  command.stdin_mode(job::Stdio::piped)
      .stdout_mode(job::Stdio::piped)
      .stderr_mode(job::Stdio::piped)
      .kill_on_drop(options.kill_on_drop)
      // The agent and what it started end with the daemon, even one that
      // dies without a chance to stop them.
      .on_parent_death(job::OnParentDeath::kill);
  return command;
}

}  // namespace claude
