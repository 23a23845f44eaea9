/*
 * Serializes the OpenAPI document model into one compact JSON text. `write_document` writes a
 * fixed header, then each path with its operations in the get, put, post, delete and patch slots,
 * then the component schemas. `write_operation`, `write_parameter` and `write_media_types` each
 * write their own object, and `write_schema` recurses into items, properties and the other nested
 * schemas. Every string, keys included, goes through `append_script_safe_string`, so the whole
 * text can be inlined in a script element. Each object or array keeps its own `first` flag, which
 * `comma` uses to put separators only between members.
 */
#include "darezazivuv/openapi/write.hpp"

#include <algorithm>

#include "darezazivuv/openapi/document.hpp"
#include "support/json/writer.hpp"
#include "support/version.hpp"

namespace darezazivuv::openapi {

void append_script_safe_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  support::json::append_string(out, text);
  // The common case has no '<' at all, so it needs neither the copy nor the second pass.
  if (out.find('<', start) == std::string::npos) return;
  // The appended text is copied out and `out` is cut back to `start`, because the rewritten text
  // is longer and is written over the same place.
  std::string written = out.substr(start);
  out.resize(start);
  for (std::size_t i = 0; i < written.size(); ++i) {
    out.push_back(written[i]);
    if (written[i] != '<') continue;
    // The check looks at the text the JSON writer produced, so the '/' or "!--" it finds is what a
    // script parser would see after the '<'.
    const std::string_view rest = std::string_view(written).substr(i + 1);
    if (rest.starts_with('/')) {
      out.push_back('\\');
    } else if (rest.starts_with("!--")) {
      out += "\\u0021";
      // The loop then goes on at the first '-', so "--" is copied unchanged after the escape.
      ++i;  // the '!' is written as its escape
    }
  }
}

namespace {

void text(std::string& out, std::string_view value) { append_script_safe_string(out, value); }

void key(std::string& out, std::string_view name) {
  text(out, name);
  out.push_back(':');
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  text(out, value);
}

// The first call for a flag writes nothing and clears the flag; each later call writes one comma.
void comma(std::string& out, bool& first) {
  if (!first) out.push_back(',');
  first = false;
}

void text_array(std::string& out, const std::vector<std::string>& values) {
  out.push_back('[');
  bool first = true;
  for (const std::string& value : values) {
    comma(out, first);
    text(out, value);
  }
  out.push_back(']');
}

void write_schema(std::string& out, const Schema& schema);

// One type is written as a plain string and several as an array; for example, {"boolean","null"}
// becomes ["boolean","null"].
void write_type(std::string& out, const Schema& schema) {
  key(out, "type");
  if (schema.type.size() == 1) {
    text(out, schema.type.front());
  } else {
    text_array(out, schema.type);
  }
}

// A schema with a `ref` is written as `$ref` alone, and every other member it holds is ignored.
void write_schema(std::string& out, const Schema& schema) {
  out.push_back('{');
  if (!schema.ref.empty()) {
    text_member(out, "$ref", "#/components/schemas/" + schema.ref);
    out.push_back('}');
    return;
  }
  // Each member is written only when present, in the writer's fixed order.
  bool first = true;
  auto next = [&] { comma(out, first); };
  // Only a schema whose single type is "array" takes this branch. It writes items and description
  // and nothing else, so format, enum or properties set on it are not written.
  const bool is_array = schema.type.size() == 1 && schema.type.front() == "array";
  if (!schema.type.empty()) {
    next();
    write_type(out, schema);
  }
  if (is_array) {
    if (schema.items) {
      next();
      key(out, "items");
      write_schema(out, *schema.items);
    }
    if (!schema.description.empty()) {
      next();
      text_member(out, "description", schema.description);
    }
    out.push_back('}');
    return;
  }
  if (!schema.format.empty()) {
    next();
    text_member(out, "format", schema.format);
  }
  if (!schema.description.empty()) {
    next();
    text_member(out, "description", schema.description);
  }
  if (!schema.enumeration.empty()) {
    next();
    key(out, "enum");
    text_array(out, schema.enumeration);
  }
  if (!schema.required.empty()) {
    next();
    key(out, "required");
    text_array(out, schema.required);
  }
  if (!schema.properties.empty()) {
    next();
    key(out, "properties");
    out.push_back('{');
    bool first_property = true;
    for (const Property& property : schema.properties) {
      comma(out, first_property);
      key(out, property.name);
      write_schema(out, property.schema);
    }
    out.push_back('}');
  }
  if (schema.additional_properties) {
    next();
    key(out, "additionalProperties");
    write_schema(out, *schema.additional_properties);
  }
  if (schema.property_names) {
    next();
    key(out, "propertyNames");
    write_schema(out, *schema.property_names);
  }
  // The minimum is written as a signed integer, so -1 stays negative.
  if (schema.minimum) {
    next();
    key(out, "minimum");
    support::json::append_signed(out, *schema.minimum);
  }
  out.push_back('}');
}

// The media types come as pointers so that each caller picks the order. A media type without a
// schema is written as an empty object.
void write_media_types(std::string& out, const std::vector<const MediaType*>& content) {
  out.push_back('{');
  bool first = true;
  for (const MediaType* media : content) {
    comma(out, first);
    key(out, media->content_type);
    if (media->schema) {
      out.push_back('{');
      key(out, "schema");
      write_schema(out, *media->schema);
      out.push_back('}');
    } else {
      out += "{}";
    }
  }
  out.push_back('}');
}

// The members always come in the same order: name, in, description when it is not empty, required,
// schema. Every location other than path is written as "query".
void write_parameter(std::string& out, const Parameter& parameter) {
  out.push_back('{');
  text_member(out, "name", parameter.name);
  out.push_back(',');
  text_member(out, "in", parameter.in == Location::path ? "path" : "query");
  if (!parameter.description.empty()) {
    out.push_back(',');
    text_member(out, "description", parameter.description);
  }
  out.push_back(',');
  key(out, "required");
  out += parameter.required ? "true" : "false";
  out.push_back(',');
  key(out, "schema");
  write_schema(out, parameter.schema);
  out.push_back('}');
}

// `tags` is always an empty array, and `operationId` is written even when it is empty.
void write_operation(std::string& out, const Operation& operation) {
  out.push_back('{');
  key(out, "tags");
  out += "[]";
  if (!operation.summary.empty()) {
    out.push_back(',');
    text_member(out, "summary", operation.summary);
  }
  out.push_back(',');
  text_member(out, "operationId", operation.operation_id);
  if (!operation.parameters.empty()) {
    out.push_back(',');
    key(out, "parameters");
    out.push_back('[');
    bool first = true;
    for (const Parameter& parameter : operation.parameters) {
      comma(out, first);
      write_parameter(out, parameter);
    }
    out.push_back(']');
  }
  if (operation.request_body) {
    const RequestBody& body = *operation.request_body;
    out.push_back(',');
    key(out, "requestBody");
    out.push_back('{');
    if (!body.description.empty()) {
      text_member(out, "description", body.description);
      out.push_back(',');
    }
    std::vector<const MediaType*> content;
    for (const MediaType& media : body.content) content.push_back(&media);
    // Request-body media types are sorted by content type, but response content below keeps the
    // order it was given in.
    std::sort(content.begin(), content.end(), [](const MediaType* a, const MediaType* b) {
      return a->content_type < b->content_type;
    });
    key(out, "content");
    write_media_types(out, content);
    out.push_back(',');
    key(out, "required");
    // A request body is always written as required.
    out += "true";
    out.push_back('}');
  }
  out.push_back(',');
  key(out, "responses");
  std::vector<const Response*> responses;
  for (const Response& response : operation.responses) responses.push_back(&response);
  // Statuses compare as strings, so "200" comes before "404". The stable sort keeps responses with
  // the same status in their given order.
  std::stable_sort(responses.begin(), responses.end(),
                   [](const Response* a, const Response* b) { return a->status < b->status; });
  out.push_back('{');
  bool first = true;
  for (const Response* response : responses) {
    comma(out, first);
    key(out, response->status);
    out.push_back('{');
    text_member(out, "description", response->description);
    if (!response->content.empty()) {
      out.push_back(',');
      key(out, "content");
      std::vector<const MediaType*> content;
      for (const MediaType& media : response->content) content.push_back(&media);
      write_media_types(out, content);
    }
    out.push_back('}');
  }
  out.push_back('}');
  out.push_back('}');
}

// Slot i of a path item's operations is written under kMethodNames[i], so the slots must follow
// this order; null slots are skipped.
constexpr std::string_view kMethodNames[] = {"get", "put", "post", "delete", "patch"};

}  // namespace

// The reserve only avoids repeated growth while the text is built; it sets no limit on the text's
// size.
std::string write_document(const Document& document) {
  std::string out;
  out.reserve(64 * 1024);
  out += R"({"openapi":"3.1.0","info":{"title":"darezazivuv","description":"fernhollow session daemon","license":{"name":""},"version":)";
  // The daemon's version is the only header value that is not fixed, and it is escaped like any
  // other string.
  text(out, support::kDaemonVersion);
  out += R"(},"paths":{)";
  bool first_path = true;
  for (const auto& [path, item] : document.paths) {
    comma(out, first_path);
    key(out, path);
    out.push_back('{');
    bool first_method = true;
    for (std::size_t i = 0; i < item.operations.size(); ++i) {
      if (item.operations[i] == nullptr) continue;
      comma(out, first_method);
      key(out, kMethodNames[i]);
      write_operation(out, *item.operations[i]);
    }
    out.push_back('}');
  }
  // This closes the paths object and the opening brace left open by its last path, then opens
  // components and schemas.
  out += R"(},"components":{"schemas":{)";
  bool first_schema = true;
  for (const auto& [name, schema] : document.components) {
    comma(out, first_schema);
    key(out, name);
    write_schema(out, schema);
  }
  // These close schemas, components and the root object.
  out += "}}}";
  return out;
}

}  // namespace darezazivuv::openapi
