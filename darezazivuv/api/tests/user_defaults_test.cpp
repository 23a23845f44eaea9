// The user's defaults through the router: the normal form, whole-object
// replace, the provider check and the answer's shape.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "darezazivuv/api/tests/router_fixture.hpp"
#include "session-log/catalog/catalog.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

// `cl` is the claude default: its `sonnet` lists two efforts, and "None" and
// "Default" are names of nothing. `cx` is a codex provider.
constexpr const char* kDefaultsProviders = R"({"version":2,"default":{"claude":"cl"},"providers":{
    "cl":{"driver":"claude","base_url":"http://c","default_model":"sonnet",
          "models":{"sonnet":{"reasoning_efforts":["low","high"]},"opus":{}}},
    "cx":{"driver":"codex","base_url":"http://x","default_model":"gpt-a",
          "models":{"gpt-a":{"context_window":1000,"input_modalities":["text"]}}}}})";

// The exact text user_defaults_text gives when every setting is absent: the five keys in their
// fixed order, each null, with no spaces. The tests compare answer bodies byte for byte, so key
// order and spacing both matter.
constexpr const char* kAllNull =
    R"({"driver":null,"provider":null,"model":null,"effort":null,"skip_permissions":null})";

// Each helper sends one request through the router. run_defaults installs the provider registry
// before any request, so check_defaults can resolve cl and cx.
class DefaultsRoutes : public RouterFixture {
 protected:
  // The registry is installed inside the router's coroutine, before `body` runs. `body` is
  // captured by reference, so it must outlive run_router.
  void run_defaults(std::function<awaitable<void>(api::Router&)> body) {
    run_router([&](api::Router& router) -> awaitable<void> {
      router.state().engine->with_providers(registry(kDefaultsProviders));
      co_await body(router);
    });
  }
  // A GET with no headers; the answer's body is compared as raw text.
  static awaitable<Answer> get(api::Router& router) {
    AWAIT_INTO(answer, send_text(router, request("GET", "/api/v1/me/defaults")));
    co_return answer;
  }
  // The body is sent as raw text, not built from JSON. That lets a test send a value of the wrong
  // type, such as the text "yes" for a bool.
  static awaitable<Answer> put(api::Router& router, std::string body) {
    AWAIT_INTO(answer, send_text(router, request("PUT", "/api/v1/me/defaults", json_headers()),
                                 std::move(body)));
    co_return answer;
  }
  // The stored row's two times, read directly.
  static std::pair<std::string, std::string> times(api::Router& router) {
    auto db = router.state().engine->catalog()->pool().acquire();
    EXPECT_TRUE(db);
    auto statement =
        db.value()->prepare("SELECT created_at, updated_at FROM user_defaults WHERE user_id = 'default'");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement.value().step().value());
    return {statement.value().get<std::string>(0), statement.value().get<std::string>(1)};
  }
};

// The first GET, before any PUT, answers 200 as application/json with every key null.
TEST_F(DefaultsRoutes, BeforeAnyReplaceEverySettingIsNullInTheFixedKeyOrder) {
  run_defaults([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(answer, get(router));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, kAllNull);
  });
}

// Each body is PUT once and then read back with a GET. On 200 the GET must repeat the PUT's
// answer; on 400 it must still be all null. Only the exact lowercase provider "none" and effort
// "default" clear a setting. For example, "None" is kept by named_setting and then fails the
// provider lookup.
TEST_F(DefaultsRoutes, TheNormalFormClearsOnlyTheExactNoDefaultTexts) {
  struct Case {
    const char* name;
    const char* body;
    unsigned status;
    std::string answer;  // the PUT's answer, which the GET after it repeats on success
  };
  const std::vector<Case> cases = {
      {"empty texts are no setting", R"({"driver":"","provider":"","model":"","effort":""})", 200,
       kAllNull},
      {"provider none and effort default are no setting",
       R"({"provider":"none","effort":"default"})", 200, kAllNull},
      {"None is a provider name, and the registry has none of it", R"({"provider":"None"})", 400,
       "unknown claude provider: None"},
      {"Default is an effort, which sonnet does not list", R"({"effort":"Default"})", 400,
       "reasoning effort Default is not configured for model sonnet on provider cl"},
      {"default as a model is a model name", R"({"model":"default"})", 400,
       "model default is not configured for provider cl"},
      {"none as a driver is a driver name", R"({"driver":"none"})", 400,
       "unknown driver none (expected claude or codex)"},
      {"settings that pass are stored as given",
       R"({"driver":"claude","provider":"cl","model":"sonnet","effort":"high","skip_permissions":true})",
       200,
       R"({"driver":"claude","provider":"cl","model":"sonnet","effort":"high","skip_permissions":true})"},
      {"false is a setting, not the absence of one", R"({"skip_permissions":false})", 200,
       R"({"driver":null,"provider":null,"model":null,"effort":null,"skip_permissions":false})"},
      {"keys it does not define are ignored", R"({"project_id":"x","model":"opus"})", 200,
       R"({"driver":null,"provider":null,"model":"opus","effort":null,"skip_permissions":null})"},
  };
  // Each case gets its own run_defaults call, so the registry is installed again every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_defaults([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(answer, put(router, c.body));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.answer);
      AWAIT_INTO(stored, get(router));
      // A refused PUT must leave the stored defaults as they were before it, which here is all
      // null.
      EXPECT_EQ(stored.body, c.status == 200 ? c.answer : std::string(kAllNull));
    });
  }
}

// Each case first stores kKept and then sends a body the check refuses. The refusal must be 400
// text/plain with the check's exact text, and the GET after it must still show kKept. With no
// provider in the body, the model and effort are checked against the claude default cl.
TEST_F(DefaultsRoutes, EachCheckRefusesWithItsOwnTextAndLeavesTheStoredDefaults) {
  struct Case {
    const char* name;
    const char* body;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a driver neither claude nor codex", R"({"driver":"other"})",
       "unknown driver other (expected claude or codex)"},
      {"a claude provider for the codex driver", R"({"driver":"codex","provider":"cl"})",
       "unknown codex provider: cl"},
      {"a model the claude default does not list", R"({"model":"haiku"})",
       "model haiku is not configured for provider cl"},
      {"an effort the model does not list", R"({"model":"sonnet","effort":"medium"})",
       "reasoning effort medium is not configured for model sonnet on provider cl"},
  };
  // The first PUT leaves model and effort out, so they come back null: a replace covers the whole
  // object.
  constexpr const char* kKept =
      R"({"driver":"codex","provider":"cx","model":null,"effort":null,"skip_permissions":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_defaults([&](api::Router& router) -> awaitable<void> {
      AWAIT_INTO(first, put(router, R"({"driver":"codex","provider":"cx","skip_permissions":true})"));
      EXPECT_EQ(first.body, kKept);
      AWAIT_INTO(refused, put(router, c.body));
      EXPECT_EQ(refused.status, 400u);
      EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(refused.body, c.refusal);
      AWAIT_INTO(stored, get(router));
      EXPECT_EQ(stored.body, kKept);
    });
  }
}

// The first PUT creates the row with created_at equal to updated_at. Then "{}" clears every
// setting. created_at must not change and updated_at must grow. EXPECT_GT compares the texts, so
// the stored times must sort in time order.
TEST_F(DefaultsRoutes, AnEmptyBodyClearsEverySettingAndAReplaceKeepsCreatedAt) {
  run_defaults([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(first, put(router, R"({"provider":"cl","model":"opus","skip_permissions":false})"));
    EXPECT_EQ(first.status, 200u);
    const auto [created, updated] = times(router);
    EXPECT_EQ(created, updated);

    // The catalog's clock is the real one: let it move on.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(20));
    // Without this pause, both writes could fall on the same clock reading, and EXPECT_GT would
    // then fail.
    co_await pause.async_wait(boost::asio::use_awaitable);

    AWAIT_INTO(cleared, put(router, "{}"));
    EXPECT_EQ(cleared.status, 200u);
    EXPECT_EQ(cleared.body, kAllNull);
    AWAIT_INTO(stored, get(router));
    EXPECT_EQ(stored.body, kAllNull);
    const auto [created_after, updated_after] = times(router);
    EXPECT_EQ(created_after, created);
    EXPECT_GT(updated_after, updated);
  });
}

// A text where skip_permissions takes a bool is refused with 422, and the GET still shows all
// null. Streaming the body into the assertion shows the refusal text when the status differs.
TEST_F(DefaultsRoutes, ABodyOfTheWrongShapeIsRefusedBeforeAnythingIsStored) {
  run_defaults([&](api::Router& router) -> awaitable<void> {
    AWAIT_INTO(refused, put(router, R"({"skip_permissions":"yes"})"));
    EXPECT_EQ(refused.status, 422u) << refused.body;
    AWAIT_INTO(stored, get(router));
    EXPECT_EQ(stored.body, kAllNull);
  });
}

// The trigger aborts every insert into user_defaults. No row exists yet, so the PUT's write must
// insert and fails. The answer must be a 500 that carries the prefix and the trigger's message.
// The inner block drops the acquired connection before the PUT is sent.
TEST_F(DefaultsRoutes, AFailedWriteIsA500WithItsCauseAndNotASuccess) {
  run_defaults([&](api::Router& router) -> awaitable<void> {
    {
      auto db = router.state().engine->catalog()->pool().acquire();
      CO_ASSERT_TRUE(db.has_value());
      CO_ASSERT_TRUE(db.value()
                         ->execute("CREATE TRIGGER refuse_defaults BEFORE INSERT ON user_defaults "
                                   "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                         .has_value());
    }
    AWAIT_INTO(failed, put(router, R"({"model":"opus"})"));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_TRUE(failed.body.starts_with("failed to write user defaults: ")) << failed.body;
    EXPECT_NE(failed.body.find("injected"), std::string::npos) << failed.body;
  });
}

}  // namespace
}  // namespace api_test
