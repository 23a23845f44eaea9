// How one line of codex's standard output is classified.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "codex-agent-sdk/read_loop.hpp"

namespace {

using codex::ServerNotification;
using codex::ServerRequest;
using codex::rpc::classify_line;
using codex::rpc::ReplyLine;
using nlohmann::json;

// One expected reply: its id, and either the result or the error text.
struct ReplyCase {
  const char* name;
  std::string line;
  std::int64_t id;
  json result;        // expected when `error` is empty
  std::string error;  // expected error text, if any
};

// A line is a reply when it holds an integer id within the signed 64-bit range and no method.
// White space around it is trimmed, including multi-byte UTF-8 white space and a trailing carriage
// return. Any error member, even null or a string, makes the outcome an error: "codex error: "
// plus its message, or "unknown" when there is no message. An error wins over a result, and a
// missing result gives null.
TEST(ClassifyLine, Replies) {
  const ReplyCase cases[] = {
      {"a clean reply", R"({"id":1,"result":{"ok":true}})", 1, json{{"ok", true}}, ""},
      {"spaces around and a carriage return", "  {\"id\":7,\"result\":5}  \r", 7, 5, ""},
      {"a next-line character before", "\xc2\x85{\"id\":8}", 8, nullptr, ""},
      {"no-break and ideographic spaces around",
       "\xc2\xa0{\"id\":9,\"result\":1}\xe3\x80\x80", 9, 1, ""},
      {"a null result", R"({"id":1,"result":null})", 1, nullptr, ""},
      {"neither result nor error", R"({"id":1})", 1, nullptr, ""},
      {"a null error", R"({"id":1,"error":null})", 1, nullptr, "codex error: unknown"},
      {"an error without a message", R"({"id":1,"error":{"code":-32000}})", 1, nullptr,
       "codex error: unknown"},
      {"an error that is a string", R"({"id":1,"error":"boom"})", 1, nullptr,
       "codex error: unknown"},
      {"an error with a message wins over a result",
       R"({"id":1,"result":3,"error":{"code":1,"message":"no such thread"}})", 1, nullptr,
       "codex error: no such thread"},
      {"a negative id", R"({"id":-3,"result":1})", -3, 1, ""},
      {"the largest signed id", R"({"id":9223372036854775807,"result":1})", 9223372036854775807, 1,
       ""},
      {"a repeated key keeps its last value", R"({"id":1,"result":1,"result":2})", 1, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // classify_line returns a variant: a reply, a server request, a notification, or monostate for
    // a dropped line.
    auto line = classify_line(c.line);
    auto* reply = std::get_if<ReplyLine>(&line);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->id, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(reply->outcome) << reply->outcome.error();
      EXPECT_EQ(reply->outcome.value(), c.result);
    } else {
      ASSERT_FALSE(reply->outcome);
      EXPECT_EQ(reply->outcome.error().message(), c.error);
    }
  }
}

// These lines are dropped as monostate: empty lines, lines of only white space, non-JSON,
// non-objects, objects with neither id nor method, and ids that are text, fractional, null,
// objects, or outside the signed 64-bit range.
TEST(ClassifyLine, DroppedLines) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"an empty line", ""},
      {"a line of spaces", "   \t "},
      {"not JSON", "Listening on stdio"},
      {"an id that is text", R"({"id":"1","result":1})"},
      {"an id with a fraction", R"({"id":1.0,"result":1})"},
      {"an id above the signed range", R"({"id":9223372036854775808,"result":1})"},
      {"an id below the signed range", R"({"id":-9223372036854775809,"result":1})"},
      {"a null id", R"({"id":null,"result":1})"},
      {"an id that is an object", R"({"id":{},"result":1})"},
      {"an object with neither member", R"({"result":1})"},
      {"an array", R"([{"id":1}])"},
      {"a bare string", R"("id")"},
      {"a bare number", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(classify_line(c.line)));
  }
}

// An object with both id and method is a request from codex. Its id is kept as the JSON it was
// sent as, including null, because any reply must echo that id back.
TEST(ClassifyLine, ServerRequestsKeepTheirIdAsSent) {
  const struct {
    const char* name;
    std::string line;
    json id;
  } cases[] = {
      {"a text id", R"({"id":"abc","method":"item/tool/call","params":{"a":1}})", "abc"},
      {"a number id", R"({"id":0,"method":"item/tool/call","params":{"a":1}})", 0},
      {"a null id", R"({"id":null,"method":"item/tool/call","params":{"a":1}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = classify_line(c.line);
    auto* request = std::get_if<ServerRequest>(&line);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->id, c.id);
    // This checks that a text id stays text and is not read as a number.
    EXPECT_EQ(request->id.is_string(), c.id.is_string());
    EXPECT_EQ(request->method, "item/tool/call");
    EXPECT_EQ(request->params, (json{{"a", 1}}));
  }
}

// Multi-byte UTF-8 white space on either side is trimmed before parsing, for notifications as well
// as requests.
TEST(ClassifyLine, UnicodeWhiteSpaceAroundARequestOrNotificationIsTrimmed) {
  auto line = classify_line("\xe2\x80\xa8{\"method\":\"turn/started\"}\xe2\x80\x83");
  auto* notification = std::get_if<ServerNotification>(&line);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(notification->method, "turn/started");

  line = classify_line("\xe1\x9a\x80{\"id\":\"r\",\"method\":\"item/tool/call\"}\xc2\x85");
  auto* request = std::get_if<ServerRequest>(&line);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->id, "r");

  // A zero-width no-break space is no white space: the line stays what it is.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      classify_line("\xef\xbb\xbf{\"id\":1,\"result\":1}")));
}

// A notification is kept even when its fields have odd types. A non-string method becomes empty
// text, params are kept whatever their type, and absent params are null.
TEST(ClassifyLine, NotificationsTakeWhatTheyCan) {
  auto line = classify_line(R"({"method":42})");
  auto* odd = std::get_if<ServerNotification>(&line);
  ASSERT_NE(odd, nullptr);
  // The method 42 is not a string, so the method is left empty.
  EXPECT_EQ(odd->method, "");
  EXPECT_TRUE(odd->params.is_null());

  line = classify_line(R"({"method":"turn/started","params":[1,2]})");
  auto* plain = std::get_if<ServerNotification>(&line);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->method, "turn/started");
  EXPECT_EQ(plain->params, json::array({1, 2}));
}

}  // namespace
