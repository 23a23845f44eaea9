// Request decoding through the router: each request → its status and exact
// body. A 501 means the inputs decoded and the operation ran: either it is
// not built yet, or it is built and looked up the session the path names,
// which no test here has, so it answered 404 "unknown session".

#include <gtest/gtest.h>

#include "darezazivuv/api/body_decode.hpp"
#include "darezazivuv/api/body_records.hpp"
#include "darezazivuv/api/query_decode.hpp"
#include "darezazivuv/api/query_records.hpp"
#include "darezazivuv/api/tests/router_fixture.hpp"

namespace api_test {
namespace {

using boost::asio::awaitable;

// Every session path here names kUnknownSession, an id no test creates, so a built operation that
// gets past decoding looks it up and answers 404 "unknown session" followed by that id.
const std::string kSession = std::string("/api/v1/sessions/") + kUnknownSession;
// Start of each 422 body: the text was JSON but did not fit the record; the rest gives the member
// path (as in "uploads[1]" or "env.B"), the cause, and the line and column where decoding stopped.
const std::string kBody = "Failed to deserialize the JSON body into the target type: ";
// Start of each 400 body for text that is not valid JSON: trailing characters or commas, a cut-off
// text, a broken literal, a number outside a double's range, or too deep a nesting.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
// Start of each 400 body for a query string that fails; unlike body errors these carry no line and
// column.
const std::string kQuery = "Failed to deserialize query string: ";
// The whole body of each 415 answer, whatever content type was refused.
const std::string kNotJson = "Expected request with `Content-Type: application/json`";

// `depth` levels of nesting in all: the body's object and arrays inside it.
std::string nested(int depth) {
  // The body's object is one level and each '[' adds one, so nested(3) gives
  // {"model":"m","x":[[]]}. The prefix is 17 characters, so in nested(128) the 127th '[' sits at
  // column 17 + 127 = 144, the column the recursion error names. depth must be at least 1.
  return R"({"model":"m","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// One request as the check sends it; a content_type that is not set sends no header at all, which
// differs from an empty one.
struct Request {
  const char* method;
  std::string target;
  std::optional<std::string> content_type;  // none: no header
  std::string body;
};

// status 501 stands for "decoded and ran" and accepts either 501 or the unknown-session 404; any
// other status is compared with body exactly.
struct DecodeCase {
  const char* name;
  Request request;
  unsigned status;
  std::string body;  // empty for a 501 (decoded and ran)
};

// The content type defaults to application/json; pass std::nullopt to send no content-type header.
Request post(std::string target, std::string body,
             std::optional<std::string> type = "application/json") {
  return {"POST", std::move(target), std::move(type), std::move(body)};
}
// GET requests carry no content type and an empty body.
Request get(std::string target) { return {"GET", std::move(target), std::nullopt, ""}; }

class Decoding : public RouterFixture {
 protected:
  // Sends every case, in order, through one router and reports each mismatch under the case's
  // name, so one failing case does not hide the others.
  void check(const std::vector<DecodeCase>& cases) {
    run_router([&](api::Router& router) -> awaitable<void> {
      for (const auto& c : cases) {
        http::HeaderFields headers;
        // The header goes in only when the case names a type, so "no content type" really arrives
        // without the header.
        if (c.request.content_type) headers.push_back({"content-type", *c.request.content_type});
        AWAIT_INTO(answer, send_text(router, request(c.request.method, c.request.target, headers),
                                     c.request.body));
        if (c.status == 501) {
          // The inputs decoded and the operation ran: one not built yet
          // answers 501, a built one finds no session under the id.
          const bool ran = answer.status == 501 ||
                           (answer.status == 404 &&
                            answer.body == std::string("unknown session ") + kUnknownSession);
          // Status and body are printed so a case that was refused shows what came back instead.
          EXPECT_TRUE(ran) << c.name << ": " << answer.status << " " << answer.body;
        } else {
          // Every refusal checked here is plain UTF-8 text, whatever status it carries.
          EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
          EXPECT_EQ(answer.body, c.body) << c.name;
          EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
        }
      }
    });
  }
};

TEST_F(Decoding, ContentTypes) {
  const std::string messages = kSession + "/messages";
  const std::string restart = kSession + "/restart";
  const std::string good = R"({"text":"hi"})";
  check({
      {"no content type", post(messages, good, std::nullopt), 415, kNotJson},
      {"plain JSON", post(messages, good), 501, ""},
      {"with a charset", post(messages, good, "application/json; charset=utf-8"), 501, ""},
      {"upper case", post(messages, good, "APPLICATION/JSON"), 501, ""},
      {"a +json suffix", post(messages, good, "application/vnd.api+json"), 501, ""},
      {"text/json", post(messages, good, "text/json"), 415, kNotJson},
      {"text/plain", post(messages, good, "text/plain"), 415, kNotJson},
      {"json in the middle of a subtype", post(messages, good, "application/json-seq"), 415,
       kNotJson},
      {"malformed parameters", post(messages, good, "application/json; charset"), 415, kNotJson},
      {"a byte no header may hold", post(messages, good, "application/json; x=\x01"), 415,
       kNotJson},
      {"restart without a body runs with its default", post(restart, "", std::nullopt), 501, ""},
      {"restart, text/plain, empty", post(restart, "", "text/plain"), 415, kNotJson},
      {"restart, JSON, empty", post(restart, ""), 400,
       kSyntax + "EOF while parsing a value at line 1 column 0"},
      {"restart, JSON body", post(restart, R"({"force":true})"), 501, ""},
  });
}

TEST_F(Decoding, Bodies) {
  // SetModel needs model as a string and refuses a repeated key. A body that is not an object is
  // 422 "expected struct SetModel", while text that breaks JSON is 400. Whitespace after the
  // object is accepted, and nesting stops at 127 levels.
  const std::string model = kSession + "/model";
  // text is a required string. queue refuses null even though it may be left out, while author
  // takes null. Each element of uploads must be a string, and an element that fails is named by
  // its index.
  const std::string messages = kSession + "/messages";
  // message_seq is an i64: -3 decodes, 12.0 is refused as a float even though its value is whole,
  // and 2^63 is refused as an invalid value.
  const std::string rollback = kSession + "/rollback";
  // interval_ms is a u64: 1.5 and -1 are refused. 2^64 does not fit an integer, is read as the
  // float 1.8446744073709552e+19 and refused as a float. 1e400 does not fit even a double, so it
  // fails as syntax (400) rather than as a type (422).
  const std::string adopt = kSession + "/adopt";
  // A 400 such as "cwd or project_id required" or "unknown project" comes from the operation's own
  // checks, after decoding succeeded. Braced and URN ids are read, and come back as hyphenated
  // lower-case text.
  const std::string sessions = "/api/v1/sessions";
  // An unknown member is skipped but still parsed, so in {"x":[tru],"model":5} the broken literal
  // at column 10 fails first and the wrong type of model is never reached.
  check({
      {"wrong type at a path", post(messages, R"({"text":5})"), 422,
       kBody + "text: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"missing field, no path", post(messages, R"({"uploads":[]})"), 422,
       kBody + "missing field `text` at line 1 column 1"},
      {"null where refused", post(messages, R"({"text":"a","queue":null})"), 422,
       kBody + "queue: invalid type: null, expected a boolean at line 1 column 21"},
      {"null where accepted", post(messages, R"({"text":"a","author":null})"), 501, ""},
      {"null for a required field", post(model, R"({"model":null})"), 422,
       kBody + "model: invalid type: null, expected a string at line 1 column 10"},
      {"duplicate key", post(model, R"({"model":"a","model":"b"})"), 422,
       kBody + "duplicate field `model` at line 1 column 22"},
      {"second upload null", post(messages, R"({"text":"a","uploads":["x",null]})"), 422,
       kBody + "uploads[1]: invalid type: null, expected a string at line 1 column 28"},
      {"a fraction for an integer", post(rollback, R"({"message_seq":12.0})"), 422,
       kBody + "message_seq: invalid type: floating point `12.0`, expected i64 at line 1 "
               "column 16"},
      {"negative i64 accepted", post(rollback, R"({"message_seq":-3})"), 501, ""},
      {"above i64", post(rollback, R"({"message_seq":9223372036854775808})"), 422,
       kBody + "message_seq: invalid value: integer `9223372036854775808`, expected i64 at line "
               "1 column 16"},
      {"out of a double's range", post(adopt, R"({"jsonl_path":"p","interval_ms":1e400})"), 400,
       kSyntax + "number out of range at line 1 column 37"},
      {"a fraction for a u64", post(adopt, R"({"jsonl_path":"p","interval_ms":1.5})"), 422,
       kBody + "interval_ms: invalid type: floating point `1.5`, expected u64 at line 1 "
               "column 33"},
      {"negative u64", post(adopt, R"({"jsonl_path":"p","interval_ms":-1})"), 422,
       kBody + "interval_ms: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {"more digits than 64 bits",
       post(adopt, R"({"jsonl_path":"p","interval_ms":18446744073709551616})"), 422,
       kBody + "interval_ms: invalid type: floating point `1.8446744073709552e+19`, expected u64 "
               "at line 1 column 33"},
      {"trailing characters", post(model, R"({"model":"m"}x)"), 400,
       kSyntax + "trailing characters at line 1 column 14"},
      {"trailing whitespace", post(model, "{\"model\":\"m\"} \r\n\t "), 501, ""},
      {"trailing comma", post(model, R"({"model":"m",})"), 400,
       kSyntax + "trailing comma at line 1 column 14"},
      {"cut off", post(model, R"({"model":"m")"), 400,
       kSyntax + "EOF while parsing an object at line 1 column 12"},
      {"a string body", post(model, R"("m")"), 422,
       kBody + "invalid type: string \"m\", expected struct SetModel at line 1 column 1"},
      {"an array body", post(model, R"(["m"])"), 422,
       kBody + "invalid type: sequence, expected struct SetModel at line 1 column 1"},
      // The body is decoded as it is read: the first failure in the text
      // decides between 400 and 422.
      {"an array body refused at its bracket", post(model, R"(["m")"), 422,
       kBody + "invalid type: sequence, expected struct SetModel at line 1 column 1"},
      {"a wrong type before the text breaks off", post(model, R"({"model":5)"), 422,
       kBody + "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"a key met again before the text breaks off", post(model, R"({"model":"a","model":"b")"),
       422, kBody + "duplicate field `model` at line 1 column 22"},
      {"an element's wrong type before the text breaks off",
       post(messages, R"({"text":"a","uploads":["x",null,)"), 422,
       kBody + "uploads[1]: invalid type: null, expected a string at line 1 column 28"},
      {"an object where a list belongs, refused at its brace",
       post(messages, R"({"text":"a","uploads":{"x":)"), 422,
       kBody + "uploads: invalid type: map, expected a sequence at line 1 column 23"},
      {"a literal broken off", post(model, R"({"model":tru})"), 400,
       kSyntax + "expected ident at line 1 column 13"},
      {"a skipped member's syntax error before a wrong type",
       post(model, R"({"x":[tru],"model":5})"), 400,
       kSyntax + "expected ident at line 1 column 10"},
      {"unknown members skipped, nested too",
       post(model, R"({"x":{"a":[1,{"b":null}]},"model":"m"})"), 501, ""},
      {"nesting of 127 levels", post(model, nested(127)), 501, ""},
      {"nesting of 128 levels", post(model, nested(128)), 400,
       kSyntax + "recursion limit exceeded at line 1 column 144"},
      {"the four UUID forms in a body",
       post(sessions, R"({"session_id":"0192E4A17B3C7DEF8A123456789ABCDE"})"), 400,
       "cwd or project_id required"},
      {"braced UUID in a body",
       post(sessions, R"({"project_id":"{0192e4a1-7b3c-7def-8a12-3456789abcde}"})"), 400,
       "unknown project: 0192e4a1-7b3c-7def-8a12-3456789abcde"},
      {"URN in a body",
       post(sessions, R"({"project_id":"urn:uuid:0192e4a1-7b3c-7def-8a12-3456789abcde"})"), 400,
       "unknown project: 0192e4a1-7b3c-7def-8a12-3456789abcde"},
      {"not a UUID in a body", post(sessions, R"({"project_id":"nope"})"), 422,
       kBody + "project_id: UUID parsing failed: invalid character: found `n` at 1 at line 1 "
               "column 15"},
      {"a UUID that is no string", post(sessions, R"({"session_id":7})"), 422,
       kBody + "session_id: invalid type: integer `7`, expected a formatted UUID string at line "
               "1 column 15"},
      {"nulls for optional settings", post(sessions, R"({"driver":null,"effort":null})"), 400,
       "cwd or project_id required"},
  });
}

// An empty object decodes because no member is required, then the entry's own rule refuses it with
// 400. env is a map whose values must be strings, and a value that fails is named as env.B. The
// last case gives 400 from the query even though its body alone would give 422.
TEST_F(Decoding, ServerEntries) {
  const std::string server = "/api/v1/mcp/claude/global/fs";
  // Every PUT here declares JSON, so only the body and the query decide the answer.
  auto put = [](std::string target, std::string body) {
    return Request{"PUT", std::move(target), "application/json", std::move(body)};
  };
  check({
      {"nothing required: the entry rules refuse it", put(server, "{}"), 400,
       "give either a command or an http(s) URL"},
      {"a non-string argument", put(server, R"({"args":["a",1]})"), 422,
       kBody + "args[1]: invalid type: integer `1`, expected a string at line 1 column 14"},
      {"a non-string variable", put(server, R"({"env":{"A":"x","B":false}})"), 422,
       kBody + "env.B: invalid type: boolean `false`, expected a string at line 1 column 21"},
      {"a non-string variable before the text breaks off",
       put(server, R"({"env":{"A":"x","B":false,)"), 422,
       kBody + "env.B: invalid type: boolean `false`, expected a string at line 1 column 21"},
      {"null args refused", put(server, R"({"args":null})"), 422,
       kBody + "args: invalid type: null, expected a sequence at line 1 column 9"},
      {"not an object", put(server, "[]"), 422,
       kBody + "invalid type: sequence, expected struct Server at line 1 column 1"},
      {"the query is read before the body", put(server + "?project=x", "[]"), 400,
       kQuery + "project: UUID parsing failed: invalid character: found `x` at 1"},
  });
}

TEST_F(Decoding, QueriesAndPaths) {
  // limit must be an integer; before_seq may appear only once. An unknown parameter is ignored.
  const std::string history = kSession + "/history";
  // tail is an integer, so an empty value or a bare name fails, while window takes the empty text
  // as its value. '+' in a query means a space, so "+5" and "%205" fail but "%2B5" reads as +5.
  // from_seq is signed, so "-5" decodes and a lone "-" does not.
  const std::string events = kSession + "/events";
  // before is an i64: -2^63 decodes, while one past either end fails as too small or too large.
  // items is unsigned, so "-1" fails at its sign, and 2^64 - 1 decodes. Digits are read from left
  // to right, so the overflow is reported before the trailing 'x' is reached.
  const std::string transcript = kSession + "/transcript";
  // filename is a required query parameter of an upload with no body and no content type; its
  // value is percent-decoded.
  const std::string uploads = kSession + "/uploads";
  // A session id in the path takes the simple, upper-case, braced or URN form. The path is checked
  // before the body, and the body before the session lookup, which the last two cases show.
  check({
      {"a word for an integer", get(history + "?limit=ten"), 400,
       kQuery + "limit: invalid digit found in string"},
      {"empty value", get(events + "?tail="), 400,
       kQuery + "tail: cannot parse integer from empty string"},
      {"bare name", get(events + "?tail"), 400,
       kQuery + "tail: cannot parse integer from empty string"},
      {"empty window is a value", get(events + "?window="), 501, ""},
      {"repeated parameter", get(history + "?before_seq=1&before_seq=2"), 400,
       kQuery + "duplicate field `before_seq`"},
      {"unknown parameter ignored", get(history + "?x=1&limit=5"), 501, ""},
      {"a plus sign, encoded", get(events + "?tail=%2B5"), 501, ""},
      {"a plus is a space", get(events + "?tail=+5"), 400,
       kQuery + "tail: invalid digit found in string"},
      {"a leading space", get(events + "?tail=%205"), 400,
       kQuery + "tail: invalid digit found in string"},
      {"a sign alone", get(events + "?from_seq=-"), 400,
       kQuery + "from_seq: invalid digit found in string"},
      {"negative signed", get(events + "?from_seq=-5"), 501, ""},
      {"negative unsigned", get(transcript + "?items=-1"), 400,
       kQuery + "items: invalid digit found in string"},
      {"zero items", get(transcript + "?items=0"), 501, ""},
      {"too large", get(transcript + "?before=9223372036854775808"), 400,
       kQuery + "before: number too large to fit in target type"},
      {"too small", get(transcript + "?before=-9223372036854775809"), 400,
       kQuery + "before: number too small to fit in target type"},
      {"smallest i64", get(transcript + "?before=-9223372036854775808"), 501, ""},
      {"largest u64", get(transcript + "?items=18446744073709551615"), 501, ""},
      {"above u64", get(transcript + "?items=18446744073709551616"), 400,
       kQuery + "items: number too large to fit in target type"},
      {"overflow met before a bad digit", get(transcript + "?items=99999999999999999999x"), 400,
       kQuery + "items: number too large to fit in target type"},
      {"missing required parameter", post(uploads, "", std::nullopt), 400,
       kQuery + "missing field `filename`"},
      {"a required parameter given", post(uploads + "?filename=a%20b.png", "", std::nullopt), 501,
       ""},
      {"path id not a UUID", get(kSession.substr(0, kSession.rfind('/')) + "/not-a-uuid/history"),
       400,
       "Invalid URL: Cannot parse `id` with value `not-a-uuid`: UUID parsing failed: invalid "
       "character: found `n` at 1"},
      {"path id, simple form", get("/api/v1/sessions/0192e4a17b3c7def8a123456789abcde/history"),
       501, ""},
      {"path id, upper case", get("/api/v1/sessions/0192E4A1-7B3C-7DEF-8A12-3456789ABCDE/history"),
       501, ""},
      {"path id, braced", get("/api/v1/sessions/{0192e4a1-7b3c-7def-8a12-3456789abcde}/history"),
       501, ""},
      {"path id, URN",
       get("/api/v1/sessions/urn:uuid:0192e4a1-7b3c-7def-8a12-3456789abcde/history"), 501, ""},
      {"path id, one group short", get("/api/v1/sessions/0192e4a1-7b3c-7def-8a12/history"), 400,
       "Invalid URL: Cannot parse `id` with value `0192e4a1-7b3c-7def-8a12`: UUID parsing "
       "failed: invalid group count: expected 5, found 4"},
      {"a bad body for a missing session: the body's rejection",
       post(kSession + "/model", R"({"model":1})"), 422,
       kBody + "model: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"a bad id and a bad body: the path's rejection",
       post("/api/v1/sessions/nope/model", R"({"model":1})"), 400,
       "Invalid URL: Cannot parse `id` with value `nope`: UUID parsing failed: invalid "
       "character: found `n` at 1"},
  });
}

// What the records hold once decoded: defaults, nulls and the order of
// free-form members.
TEST(DecodedRecords, HoldWhatTheBodySaid) {
  // Decodes text into the record's type. On a refusal it records a failure and returns a default
  // record, so the checks that follow still run.
  auto decoded = [](auto record, std::string_view text) {
    // The result holds either the record or an ErrorAnswer carrying the refusal text.
    auto result = api::decode_json_text<decltype(record)>(text);
    if (auto* refused = std::get_if<api::ErrorAnswer>(&result)) {
      ADD_FAILURE() << text << ": " << refused->text;
      return decltype(record){};
    }
    return std::get<0>(std::move(result));
  };
  {
    // Leaving a member out and sending null both leave driver and effort empty.
    const auto empty = decoded(api::CreateSession{}, "{}");
    const auto nulls = decoded(api::CreateSession{}, R"({"driver":null,"effort":null})");
    EXPECT_FALSE(empty.driver || empty.effort || nulls.driver || nulls.effort);
  }
  {
    // interval_ms takes 1000 when the body does not give it.
    const auto adopt = decoded(api::Adopt{}, R"({"jsonl_path":"/t"})");
    EXPECT_EQ(adopt.interval_ms, 1000u);
  }
  {
    // queue is false when left out, and a null author leaves author empty.
    const auto message = decoded(api::SendMessage{}, R"({"text":"t","author":null})");
    EXPECT_FALSE(message.queue);
    EXPECT_FALSE(message.author);
  }
  {
    // A free-form map keeps the last value of a repeated key ("b" ends as 3, two entries in all)
    // and iterates in key order, unlike record fields, where a repeated key is refused.
    const auto servers = decoded(api::SetMcpServers{}, R"({"servers":{"b":1,"a":2,"b":3}})");
    ASSERT_EQ(servers.servers.size(), 2u);
    EXPECT_EQ(servers.servers.begin()->first, "a");
    EXPECT_EQ(servers.servers.at("b"), 3);
  }
  {
    // Free-form JSON keeps the last value of a repeated nested key (y becomes 3) and prints its
    // keys sorted.
    const auto approval = decoded(
        api::Approval{},
        R"({"request_id":"r","behavior":"allow","updated_input":{"z":1,"a":{"y":2,"y":3}}})");
    EXPECT_EQ(approval.updated_input->dump(), R"({"a":{"y":3},"z":1})");
  }
  {
    // The query value is percent-decoded before it is read as a UUID, so the encoded braces arrive
    // as a braced id. Its text form is the hyphenated lower-case id that kUnknownSession holds.
    const auto restart =
        api::decode_query<api::McpQuery>("project=%7B0192e4a1-7b3c-7def-8a12-3456789abcde%7D");
    ASSERT_TRUE(std::holds_alternative<api::McpQuery>(restart));
    EXPECT_EQ(std::get<api::McpQuery>(restart).project->to_string(), kUnknownSession);
  }
}

}  // namespace
}  // namespace api_test
