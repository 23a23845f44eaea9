#pragma once
// The API reference document as data: operations with their parameters,
// request bodies and answers, and the schemas they name. Only the members
// this document uses are modelled; the writer (write.hpp) lays them out in
// their fixed orders and sorts what is written sorted, so the order in which
// an entry is put together never shows in the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace darezazivuv::openapi {

struct Property;

// A schema: a reference to a component (`ref` set, nothing else written), or
// an inline schema of one type, or of a type that also admits null.
struct Schema {
  std::string ref;                // component name of a reference
  std::vector<std::string> type;  // one type name, or the type then "null"
  std::string format;
  std::string description;
  std::vector<std::string> enumeration;
  std::vector<std::string> required;  // in the order the fields were declared
  std::vector<Property> properties;   // kept in ascending byte order of the names
  std::shared_ptr<const Schema> items;
  std::shared_ptr<const Schema> additional_properties;
  std::shared_ptr<const Schema> property_names;
  std::optional<std::int64_t> minimum;

  // Builders for the entries: each sets one member and hands the schema on.
  Schema with_format(std::string value) &&;
  Schema with_description(std::string value) &&;
  Schema with_minimum(std::int64_t value) &&;
  Schema with_enum(std::vector<std::string> values) &&;
  Schema with_additional_properties(Schema value) &&;
  Schema with_property_names(Schema value) &&;
  // Adds field `name` in its sorted place among the properties; a required
  // field is appended to `required` at once, so that list keeps field order.
  Schema with_field(std::string name, Schema value, bool is_required = false) &&;
};

struct Property {
  std::string name;
  Schema schema;
};

// `{"type":name}`.
Schema of_type(std::string name);
// `{"type":[name,"null"]}`.
Schema nullable(std::string name);
// `{"type":"array","items":items}`.
Schema array_of(Schema items);
// `{"$ref":"#/components/schemas/<name>"}`.
Schema reference(std::string name);
// The bare object schema `{"type":"object"}`.
Schema object();

enum class Location { path, query };

struct Parameter {
  std::string name;
  Location in = Location::path;
  std::string description;  // empty: none written
  bool required = true;
  Schema schema;
};

// A path parameter: always required.
Parameter path_parameter(std::string name, Schema schema, std::string description);
// A query parameter: required exactly when its schema does not admit null.
Parameter query_parameter(std::string name, Schema schema, std::string description);

struct MediaType {
  std::string content_type;
  std::optional<Schema> schema;  // none: written as `{}`
};

// A declared request body; every one of this document is required.
struct RequestBody {
  std::string description;          // empty: none written
  std::vector<MediaType> content;   // written in ascending order of the type
};

struct Response {
  std::string status;       // three digits; answers are written in ascending order of it
  std::string description;  // never empty
  std::vector<MediaType> content;  // in the order added; empty: no `content` member
};

// One operation's entry. Its method and path are the route's, not its own.
struct Operation {
  std::string operation_id{};
  std::string summary{};  // empty: none written
  std::vector<Parameter> parameters{};
  std::optional<RequestBody> request_body{};
  std::vector<Response> responses{};
};

// A request body of `application/json` naming the component `schema_name`.
RequestBody json_body(std::string schema_name);
// An answer with a description and no body.
Response answer(std::string status, std::string description);
// An answer with a body of `content_type` typed by `schema`.
Response answer(std::string status, std::string description, std::string content_type,
                Schema schema);

}  // namespace darezazivuv::openapi
