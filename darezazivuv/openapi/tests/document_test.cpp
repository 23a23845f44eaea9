// The document's bytes at chosen points: member orders, sorting, what is
// left out, the schemas' and the operations' shapes. The texts themselves are
// checked where their bytes matter (non-ASCII, shared texts), not one by one.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "darezazivuv/openapi/document.hpp"
#include "darezazivuv/openapi/tests/document_fixture.hpp"
#include "darezazivuv/openapi/tests/validator.hpp"

namespace openapi_test {
namespace {

// Parsed once, on the first call, and kept for the whole test run, so every test below looks into
// the same tree. If the text was not JSON, read_tree has already reported a failure and returned a
// null node, and every later lookup finds nothing.
const support::json::Node& tree() {
  static const support::json::Node root = read_tree(document_text());
  return root;
}

// The text at `pointer`, or a note that there is nothing there.
std::string text_at(std::string_view pointer) {
  // A missing point gives a marker text in place of real JSON, so an EXPECT_EQ fails with the
  // pointer in its message instead of dereferencing null.
  const support::json::Node* node = at(tree(), pointer);
  return node ? text_of(*node) : "<nothing at " + std::string(pointer) + ">";
}

std::vector<std::string> keys_at(std::string_view pointer) {
  const support::json::Node* node = at(tree(), pointer);
  // A missing node or a non-object gives a one-element list naming the pointer, which can never
  // equal an expected key list and so fails with a readable message.
  if (node == nullptr || !node->is_object()) return {"<no object at " + std::string(pointer) + ">"};
  return keys_of(*node);
}

// The expected prefix stops inside the first answer's description. It pins the top-level member
// order, the info block byte for byte, /api/v1/about as the first path and get as its first
// method, but not that description's words. On a failure the first 300 characters are printed.
TEST(Document, BeginsWithTheInfoBlockAndTheFirstPathsFirstAnswer) {
  EXPECT_TRUE(document_text().starts_with(
      R"({"openapi":"3.1.0","info":{"title":"darezazivuv","description":"fernhollow session daemon","license":{"name":""},"version":"2026.10.6"},"paths":{"/api/v1/about":{"get":{"tags":[],"operationId":"about","responses":{"200":{"description":")"))
      << document_text().substr(0, 300);
  // Exactly four top-level members and nothing but schemas under components, so any extra
  // top-level member such as servers would fail here.
  EXPECT_EQ(keys_at(""), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(keys_at("/components"), std::vector<std::string>{"schemas"});
}

TEST(Document, PathsAreSortedByteWise) {
  const std::vector<std::string> paths = keys_at("/paths");
  // 37 is the number of distinct paths in kOperationRoutes: its 50 rows share 13 paths between two
  // or three methods.
  ASSERT_EQ(paths.size(), 37u);
  EXPECT_EQ(paths.front(), "/api/v1/about");
  EXPECT_EQ(paths.back(), "/health");
  // std::string compares by char value, so this is byte order. /health comes last because 'h'
  // sorts after 'a'. The two checks below pin the prefix cases: /api/v1/mcp comes before its
  // longer extension, and /api/v1/mcp/... comes before /api/v1/me/defaults because 'c' is below
  // 'e' at their first difference.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // The position of path in the list, or paths.size() when it is absent.
  const auto index = [&](std::string_view path) {
    return std::find(paths.begin(), paths.end(), path) - paths.begin();
  };
  EXPECT_LT(index("/api/v1/mcp"), index("/api/v1/mcp/{agent}/{scope}/{name}"));
  EXPECT_LT(index("/api/v1/mcp/{agent}/{scope}/{name}"), index("/api/v1/me/defaults"));
}

TEST(Document, MembersComeInTheirFixedOrders) {
  struct Case {
    const char* name;
    const char* pointer;
    std::vector<std::string> keys;
  };
  // The method orders here do not follow kOperationRoutes. That table lists update's POST before
  // its GET and the session's PATCH before its DELETE, yet the document writes get before post and
  // delete before patch, so methods go in a fixed order of their own. Property lists and the
  // component list are expected in byte order.
  const Case cases[] = {
      {"three methods on claude-login", "/paths/~1api~1v1~1sessions~1{id}~1claude-login",
       {"get", "post", "delete"}},
      {"three methods on codex-login", "/paths/~1api~1v1~1sessions~1{id}~1codex-login",
       {"get", "post", "delete"}},
      {"a session: delete before patch", "/paths/~1api~1v1~1sessions~1{id}", {"delete", "patch"}},
      {"a project: delete before patch", "/paths/~1api~1v1~1projects~1{id}", {"delete", "patch"}},
      {"update status before its start, added later", "/paths/~1api~1v1~1harnesses~1{name}~1update",
       {"get", "post"}},
      {"defaults: get then put", "/paths/~1api~1v1~1me~1defaults", {"get", "put"}},
      {"an operation with every member", "/paths/~1api~1v1~1me~1defaults/put",
       {"tags", "summary", "operationId", "requestBody", "responses"}},
      {"an operation with parameters and a body", "/paths/~1api~1v1~1sessions~1{id}~1uploads/post",
       {"tags", "operationId", "parameters", "requestBody", "responses"}},
      {"a parameter", "/paths/~1api~1v1~1mcp/get/parameters/0",
       {"name", "in", "description", "required", "schema"}},
      {"a request body with a description",
       "/paths/~1api~1v1~1sessions~1{id}~1uploads/post/requestBody",
       {"description", "content", "required"}},
      {"answers by status", "/paths/~1api~1v1~1sessions~1{id}~1reimport/post/responses",
       {"200", "400", "409", "500"}},
      {"an answer with a body", "/paths/~1api~1v1~1about/get/responses/200",
       {"description", "content"}},
      {"transcript's 304 has no content",
       "/paths/~1api~1v1~1sessions~1{id}~1transcript/get/responses/304", {"description"}},
      {"a 204 has no content", "/paths/~1api~1v1~1sessions~1{id}/patch/responses/204",
       {"description"}},
      {"a schema without required fields", "/components/schemas/CreateSession",
       {"type", "description", "properties"}},
      {"CreateSession's properties in byte order", "/components/schemas/CreateSession/properties",
       {"cwd", "driver", "effort", "model", "project_id", "provider", "session_id",
        "skip_permissions"}},
      {"Server's properties in byte order", "/components/schemas/Server/properties",
       {"args", "bearer_token_env_var", "command", "env", "url"}},
      {"components by name",
       "/components/schemas",
       {"Adopt", "Agent", "Approval", "CompleteMcpAuth", "CreateProject", "CreateSession",
        "FinishClaudeLogin", "Restart", "Rollback", "Scope", "SendMessage", "Server",
        "SetMcpServers", "SetModel", "ToggleMcpServer", "UpdateProject", "UpdateSession",
        "UserDefaultsBody"}},
  };
  // SCOPED_TRACE tags each failure with the case name, and EXPECT lets the loop go on through the
  // remaining cases after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_at(c.pointer), c.keys);
  }
}

TEST(Document, TheBytesAtChosenPoints) {
  struct Case {
    const char* name;
    const char* pointer;
    const char* text;
  };
  // Each text is the compact write of the node as it was read back, so these cases pin key order
  // as well as values. Approval's required list puts request_id before behavior, which is not byte
  // order, so required names keep their declared order. The put_mcp_server parameters put a
  // nullable uuid first, then the Agent and Scope references, then name.
  const Case cases[] = {
      {"health: nothing but an id and one answer", "/paths/~1health/get",
       R"({"tags":[],"operationId":"health","responses":{"200":{"description":"Daemon is up"}}})"},
      {"the session id", "/paths/~1api~1v1~1sessions~1{id}~1context/get/parameters",
       R"([{"name":"id","in":"path","description":"Session id","required":true,"schema":{"type":"string","format":"uuid"}}])"},
      {"the project id", "/paths/~1api~1v1~1projects~1{id}/patch/parameters/0",
       R"({"name":"id","in":"path","description":"Project id","required":true,"schema":{"type":"string","format":"uuid"}})"},
      {"a plain string path parameter",
       "/paths/~1api~1v1~1sessions~1{id}~1tasks~1{task_id}~1stop/post/parameters/1",
       R"({"name":"task_id","in":"path","description":"The task's id, as task_started names it","required":true,"schema":{"type":"string"}})"},
      {"reimport: id first", "/paths/~1api~1v1~1sessions~1{id}~1reimport/post/parameters/0/name",
       R"("id")"},
      {"reimport: then the optional nullable int64 as_of",
       "/paths/~1api~1v1~1sessions~1{id}~1reimport/post/parameters/1/schema",
       R"({"type":["integer","null"],"format":"int64"})"},
      {"as_of is a query parameter and optional",
       "/paths/~1api~1v1~1sessions~1{id}~1reimport/post/parameters/1/required", "false"},
      {"put_mcp_server: project first, from the query",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/put/parameters/0/schema",
       R"({"type":["string","null"],"format":"uuid"})"},
      {"put_mcp_server: agent by reference",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/put/parameters/1/schema",
       R"({"$ref":"#/components/schemas/Agent"})"},
      {"put_mcp_server: scope by reference",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/put/parameters/2/schema",
       R"({"$ref":"#/components/schemas/Scope"})"},
      {"put_mcp_server: then the name",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/put/parameters/3/name", R"("name")"},
      {"delete_mcp_server: the same four",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/delete/parameters/3/schema",
       R"({"type":"string"})"},
      {"upload: raw bytes", "/paths/~1api~1v1~1sessions~1{id}~1uploads/post/requestBody",
       R"({"description":"The file's bytes, raw","content":{"application/octet-stream":{"schema":{"type":"array","items":{"type":"integer","format":"int32","minimum":0}}}},"required":true})"},
      {"upload: filename is required", "/paths/~1api~1v1~1sessions~1{id}~1uploads/post/parameters/1/required",
       "true"},
      {"events: a stream without a schema",
       "/paths/~1api~1v1~1sessions~1{id}~1events/get/responses/200/content",
       R"({"text/event-stream":{}})"},
      {"history: an array of objects",
       "/paths/~1api~1v1~1sessions~1{id}~1history/get/responses/200/content",
       R"({"application/json":{"schema":{"type":"array","items":{"type":"object"}}}})"},
      {"items: a minimum and no format",
       "/paths/~1api~1v1~1sessions~1{id}~1transcript/get/parameters/2/schema",
       R"({"type":["integer","null"],"minimum":0})"},
      {"a bare object answer", "/paths/~1api~1v1~1sessions/get/responses/200/content",
       R"({"application/json":{"schema":{"type":"object"}}})"},
      {"set_user_defaults: its body", "/paths/~1api~1v1~1me~1defaults/put/requestBody",
       R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/UserDefaultsBody"}}},"required":true})"},
      {"set_user_defaults: its answer",
       "/paths/~1api~1v1~1me~1defaults/put/responses/200/content",
       R"({"application/json":{"schema":{"$ref":"#/components/schemas/UserDefaultsBody"}}})"},
      {"get_user_defaults: its answer",
       "/paths/~1api~1v1~1me~1defaults/get/responses/200/content",
       R"({"application/json":{"schema":{"$ref":"#/components/schemas/UserDefaultsBody"}}})"},
      {"Adopt, with a minimum of integer 0", "/components/schemas/Adopt",
       R"({"type":"object","required":["jsonl_path"],"properties":{"interval_ms":{"type":"integer","format":"int64","minimum":0},"jsonl_path":{"type":"string"}}})"},
      {"Approval requires request_id, then behavior", "/components/schemas/Approval/required",
       R"(["request_id","behavior"])"},
      {"CreateProject requires name, then path", "/components/schemas/CreateProject/required",
       R"(["name","path"])"},
      {"a bare object property", "/components/schemas/SetMcpServers/properties/servers/type",
       R"("object")"},
      {"an array of objects", "/components/schemas/SendMessage/properties/attachments/items",
       R"({"type":"object"})"},
      {"a nullable uuid", "/components/schemas/CreateSession/properties/project_id/type",
       R"(["string","null"])"},
      {"Agent", "/components/schemas/Agent", R"({"type":"string","enum":["claude","codex"]})"},
      {"Scope", "/components/schemas/Scope", R"({"type":"string","enum":["global","project"]})"},
      {"Server's env", "/components/schemas/Server/properties/env",
       R"({"type":"object","description":"For a command. Listed with the values masked.","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})"},
      {"Server's args", "/components/schemas/Server/properties/args",
       R"({"type":"array","items":{"type":"string"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_at(c.pointer), c.text);
  }
}

// Every operation object, with its path and method.
struct OperationNode {
  // Method, then path, as in "get /health", used to label failures.
  std::string where;
  // Points into the static tree, so it stays valid for the whole run.
  const support::json::Node* node;
};
// Treats every member of each path item as an operation, which holds while path items carry
// nothing but methods. The result follows the document's path order and, within each path, its
// method order.
std::vector<OperationNode> operation_nodes() {
  std::vector<OperationNode> out;
  for (const auto& path : at(tree(), "/paths")->members()) {
    for (const auto& method : path.value.members()) {
      out.push_back({method.key + " " + path.key, &method.value});
    }
  }
  return out;
}

TEST(Document, EveryOperationHasEmptyTagsAndNoEmptyList) {
  const std::vector<OperationNode> operations = operation_nodes();
  // 50 is the row count of kOperationRoutes, each row a distinct method and path pair.
  ASSERT_EQ(operations.size(), 50u);
  std::set<std::string> ids;
  for (const OperationNode& operation : operations) {
    SCOPED_TRACE(operation.where);
    // Asserted first, so front() below is never called on an empty object.
    ASSERT_FALSE(operation.node->members().empty());
    EXPECT_EQ(operation.node->members().front().key, "tags");
    EXPECT_EQ(text_of(operation.node->members().front().value), "[]");
    // Ids go into a set so duplicates collapse; a size of 50 at the end means no two operations
    // share an id.
    if (const auto* id = at(*operation.node, "/operationId")) ids.insert(id->as_string());
    // A parameters member, when present, must hold at least one element. The search of the raw
    // text at the end catches the same case in the bytes.
    if (const auto* parameters = at(*operation.node, "/parameters")) {
      EXPECT_FALSE(parameters->elements().empty());
    }
    for (const auto& response : at(*operation.node, "/responses")->members()) {
      // Likewise, a content map, when written, names at least one media type.
      if (const auto* content = at(response.value, "/content")) {
        EXPECT_FALSE(content->members().empty()) << response.key;
      }
    }
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(document_text().find(R"("parameters":[])"), std::string::npos);
}

TEST(Document, EveryReferenceResolves) {
  const support::json::Node* schemas = at(tree(), "/components/schemas");
  ASSERT_NE(schemas, nullptr);
  const std::string& text = document_text();
  // The prefix starts at the brace, so only references written as an object whose first member is
  // $ref are counted.
  const std::string prefix = R"({"$ref":"#/components/schemas/)";
  int references = 0;
  // Each search starts one past the previous hit, so every occurrence is visited once. The name
  // runs up to the next quote: {"$ref":"#/components/schemas/Agent"} gives Agent, which is then
  // looked up as /Agent under the schemas node.
  for (std::size_t at_ref = text.find(prefix); at_ref != std::string::npos;
       at_ref = text.find(prefix, at_ref + 1)) {
    const std::size_t start = at_ref + prefix.size();
    const std::string name = text.substr(start, text.find('"', start) - start);
    ++references;
    EXPECT_NE(at(*schemas, "/" + name), nullptr) << name;
  }
  // Keeps the test from passing vacuously if no reference in the prefix's form were written at
  // all.
  EXPECT_GT(references, 0);
}

TEST(Document, NonAsciiTextsAreWrittenAsTheirUtf8Bytes) {
  struct Case {
    const char* name;
    const char* pointer;
    const char* contains;
  };
  // Each needle spells its non-ASCII character as UTF-8 byte escapes in C, so it matches only when
  // the read-back string holds those raw bytes.
  const Case cases[] = {
      {"CreateSession's em dash", "/components/schemas/CreateSession/description",
       "back \xE2\x80\x94 a one-off"},
      {"updated_permissions' em dash",
       "/components/schemas/Approval/properties/updated_permissions/description",
       "(allow only) \xE2\x80\x94 echo back"},
      {"the ellipsis of rollback points",
       "/paths/~1api~1v1~1sessions~1{id}~1rollback-points/get/responses/200/description",
       "[seq, \xE2\x80\xA6]"},
      {"the multiplication sign of a transcript page",
       "/paths/~1api~1v1~1sessions~1{id}~1transcript/get/responses/200/description",
       "4\xC3\x97items"},
      {"the loopback host of an MCP sign-in",
       "/paths/~1api~1v1~1sessions~1{id}~1mcp~1{name}~1auth/post/responses/200/description",
       "own listener on `localhost`; the address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::json::Node* node = at(tree(), c.pointer);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->as_string().find(c.contains), std::string::npos) << node->as_string();
  }
  EXPECT_EQ(document_text().find("\\u"), std::string::npos) << "no character is escaped by number";
}

TEST(Document, SharedTextsAreTheSame) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"the two cancel answers", "/paths/~1api~1v1~1sessions~1{id}~1claude-login/delete/responses/204",
       "/paths/~1api~1v1~1sessions~1{id}~1codex-login/delete/responses/204"},
      {"the two refusals of an agent's MCP config",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/put/responses/400",
       "/paths/~1api~1v1~1mcp~1{agent}~1{scope}~1{name}/delete/responses/400"},
      {"the effort of a new session and of the defaults",
       "/components/schemas/CreateSession/properties/effort",
       "/components/schemas/UserDefaultsBody/properties/effort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_at(c.first), text_at(c.second));
    // Fails on its own when the first point is absent, so the report tells a missing node apart
    // from a changed text.
    EXPECT_EQ(text_at(c.first).find("<nothing"), std::string::npos);
  }
}

// The text must hold no "</" and no "<!--", the sequences an HTML parser treats specially inside a
// script element, so the document can be inlined there verbatim.
TEST(Document, CannotCloseTheScriptElementItIsInlinedIn) {
  EXPECT_EQ(document_text().find("</"), std::string::npos);
  EXPECT_EQ(document_text().find("<!--"), std::string::npos);
}

TEST(Document, AnswersAreWrittenByStatusWhateverTheirDeclaredOrder) {
  // The answers are declared 409 first, then 200; the expected text has 200 first, so
  // write_document orders answers by status, not by declaration.
  openapi::Operation declared_late{
      .operation_id = "late",
      .responses = {openapi::answer("409", "Conflict"),
                    openapi::answer("200", "Fine", "application/json", openapi::object())}};
  // A default Document, written directly without build_document. Its empty components still come
  // out as an empty schemas object.
  openapi::Document document;
  // Slot 0 of a path's operations is written as get, as the expected text shows.
  document.paths["/late"].operations[0] = &declared_late;
  const std::string text = openapi::write_document(document);
  EXPECT_EQ(
      text.substr(text.find("\"paths\"")),
      R"("paths":{"/late":{"get":{"tags":[],"operationId":"late","responses":{"200":{"description":"Fine","content":{"application/json":{"schema":{"type":"object"}}}},"409":{"description":"Conflict"}}}}},"components":{"schemas":{}}})");
}

TEST(Document, ARouteTheDocumentDoesNotListIsLeftOut) {
  const openapi::Operation stray{.operation_id = "stray", .responses = {openapi::answer("200", "x")}};
  const openapi::OperationAt routes[] = {
      {"GET", "/health", openapi::find_operation("health")},
      {"GET", "/stray", &stray},
  };
  // Called without the outside schemas. The /stray route's operation is not one the document
  // lists, so only /health survives, although both routes are passed.
  const openapi::Document document = openapi::build_document(routes);
  ASSERT_EQ(document.paths.size(), 1u);
  EXPECT_TRUE(document.paths.contains("/health"));
  // The fourteen listed schemas are there whatever the operations name.
  EXPECT_EQ(document.components.size(), 14u);
}

}  // namespace
}  // namespace openapi_test

namespace openapi_test {
namespace {

// Hands the validator helper the same text that every other test in this file reads.
TEST(Document, PassesTheOpenApiValidatorWhichRefusesBrokenCopies) {
  expect_valid_and_broken_copies_refused(document_text());
}

}  // namespace
}  // namespace openapi_test
