/*
 * Turns a PUT body into the normal form of the user's defaults, checks it against the engine's
 * provider configuration, and stores it for kDefaultUserId. Both routes answer through
 * user_defaults_text, so a PUT's answer and a later GET share one fixed key order.
 */
#include "darezazivuv/api/user_defaults.hpp"

#include "darezazivuv/api/session_answers.hpp"
#include "session-engine/engine/engine.hpp"
#include "session-log/catalog/defaults.hpp"
#include "support/json/writer.hpp"

namespace darezazivuv::api {

namespace {

// `text`, or none when it is empty or `also_absent` (when one is given).
std::optional<std::string> named_setting(std::optional<std::string> text,
                                         std::string_view also_absent = {}) {
  // Traces: ("none", "none") gives none, while ("None", "none") is kept. With no also_absent, only
  // an empty text clears the setting.
  if (!text || text->empty() || (!also_absent.empty() && *text == also_absent)) return std::nullopt;
  return text;
}

}  // namespace

// Driver and model clear only on an empty text. skip_permissions passes through, so false stays
// false.
session_log::UserDefaults normal_defaults(UserDefaultsBody body) {
  return {named_setting(std::move(body.driver)), named_setting(std::move(body.provider), "none"),
          named_setting(std::move(body.model)), named_setting(std::move(body.effort), "default"),
          body.skip_permissions};
}

std::string user_defaults_text(const session_log::UserDefaults& defaults) {
  std::string out = "{";
  support::json::append_optional_member(out, "driver", defaults.driver);
  out += ',';
  support::json::append_optional_member(out, "provider", defaults.provider);
  out += ',';
  support::json::append_optional_member(out, "model", defaults.model);
  out += ',';
  support::json::append_optional_member(out, "effort", defaults.effort);
  out += ',';
  support::json::append_key(out, "skip_permissions");
  // Three states: absent gives null, and otherwise true or false.
  out += !defaults.skip_permissions ? "null" : *defaults.skip_permissions ? "true" : "false";
  out += '}';
  return out;
}

boost::asio::awaitable<http::Response> get_user_defaults(Call& call) {
  auto reading = call.state.engine->user_defaults(std::string(session_log::kDefaultUserId));
  auto defaults = co_await std::move(reading);
  if (!defaults) co_return to_response(report_answer(defaults.error()));
  co_return json_response(200, user_defaults_text(defaults.value()));
}

boost::asio::awaitable<http::Response> set_user_defaults(Call& call, UserDefaultsBody body) {
  auto& eng = *call.state.engine;
  auto defaults = normal_defaults(std::move(body));
  // The check runs before the write. A refusal is a 400 carrying the check's full text, and
  // nothing is stored.
  if (auto checked = eng.check_defaults(defaults); !checked) {
    co_return plain_text(400, checked.error().full());
  }
  auto writing = eng.set_user_defaults(std::string(session_log::kDefaultUserId), defaults);
  auto written = co_await std::move(writing);
  if (!written) co_return to_response(report_answer(written.error()));
  // The answer is built from the normalized defaults just written, not read back from the store.
  co_return json_response(200, user_defaults_text(defaults));
}

}  // namespace darezazivuv::api
