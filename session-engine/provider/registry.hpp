#pragma once
// The validated providers of one daemon run, built once at start-up from the
// providers file and never changed afterwards, so any number of tasks may
// read it at once without a lock.
//
// `parse` reads the file's text in either form; `ProviderRegistry::build`
// then rejects everything a session could later trip over (a default model
// that does not exist, a secret given twice, a Codex model without the
// numbers Codex needs), naming the provider and model. Providers are held in
// byte order of their ids, so validation always reports the same provider
// first and every listing comes out sorted.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session-engine/provider/config.hpp"
#include "support/error.hpp"

namespace session_engine::provider {

// The efforts a model may list, compared exactly.
inline constexpr std::string_view kReasoningEfforts[] = {"none", "minimal", "low", "medium",
                                                         "high", "xhigh",   "max", "ultra"};

class ProviderRegistry {
 public:
  ProviderRegistry() = default;  // no providers, `builtin` true

  // Validates the normalised file; the first failing check is the error
  // (texts in registry.cpp). Nothing is repaired or skipped.
  static support::Result<ProviderRegistry> build(ProviderDefaults defaults, ProviderMap providers,
                                                 bool builtin);

  // The provider `id` (byte for byte), or null.
  const ProviderConfig* get(std::string_view id) const;
  // The provider ids in byte order.
  std::vector<std::string> names() const;
  // The providers with their ids, in byte order of the ids. The views live
  // as long as the registry.
  std::vector<std::pair<std::string_view, const ProviderConfig*>> sorted_names() const;

  const ProviderDefaults& defaults() const { return defaults_; }
  // Whether a session may run without a provider, on the agent's own sign-in.
  bool builtin() const { return builtin_; }
  bool empty() const { return providers_.empty(); }

 private:
  ProviderDefaults defaults_;
  ProviderMap providers_;
  bool builtin_ = true;
};

// Reads the providers file's text: the current form when the top-level value
// is an object with a "version" key (whatever its value), else the legacy
// form, then validates. Errors: "invalid providers config JSON",
// "invalid providers config v2", "invalid legacy providers config" (each with
// the reader's or decoder's error, with its position, as the cause),
// "unsupported providers config version {n}", "providers config sets
// builtin=false but defines no providers, so no session could ever run", or
// the registry's own.
support::Result<ProviderRegistry> parse(std::string_view text);

}  // namespace session_engine::provider
