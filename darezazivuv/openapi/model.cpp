/*
 * Builds the model's values through chainable rvalue-only setters on Schema and shorthand
 * constructors for common schemas. It also provides helpers for parameters, request bodies and
 * answers, which the operation files combine into entries.
 */
#include "darezazivuv/openapi/model.hpp"

#include <algorithm>
#include <utility>

namespace darezazivuv::openapi {

// Callable only on a temporary, as in of_type("string").with_format("uuid"); the schema is moved
// out to the caller, so a chain of setters never copies it.
Schema Schema::with_format(std::string value) && {
  format = std::move(value);
  return std::move(*this);
}

Schema Schema::with_description(std::string value) && {
  description = std::move(value);
  return std::move(*this);
}

Schema Schema::with_minimum(std::int64_t value) && {
  minimum = value;
  return std::move(*this);
}

Schema Schema::with_enum(std::vector<std::string> values) && {
  enumeration = std::move(values);
  return std::move(*this);
}

Schema Schema::with_additional_properties(Schema value) && {
  // Held through a shared_ptr to const, because a Schema cannot contain itself by value; copies of
  // the outer schema share this subschema.
  additional_properties = std::make_shared<const Schema>(std::move(value));
  return std::move(*this);
}

Schema Schema::with_property_names(Schema value) && {
  property_names = std::make_shared<const Schema>(std::move(value));
  return std::move(*this);
}

Schema Schema::with_field(std::string name, Schema value, bool is_required) && {
  if (is_required) required.push_back(name);
  // A binary search keeps the properties sorted. With [a, c], adding "b" inserts it before c,
  // while adding "c" again replaces c's schema in place.
  auto place = std::lower_bound(properties.begin(), properties.end(), name,
                                [](const Property& p, const std::string& n) { return p.name < n; });
  if (place != properties.end() && place->name == name) {
    place->schema = std::move(value);
  } else {
    properties.insert(place, Property{std::move(name), std::move(value)});
  }
  return std::move(*this);
}

Schema of_type(std::string name) {
  Schema schema;
  schema.type.push_back(std::move(name));
  return schema;
}

Schema nullable(std::string name) {
  Schema schema;
  schema.type = {std::move(name), "null"};
  return schema;
}

Schema array_of(Schema items) {
  Schema schema = of_type("array");
  schema.items = std::make_shared<const Schema>(std::move(items));
  return schema;
}

Schema reference(std::string name) {
  Schema schema;
  schema.ref = std::move(name);
  return schema;
}

Schema object() { return of_type("object"); }

Parameter path_parameter(std::string name, Schema schema, std::string description) {
  return {std::move(name), Location::path, std::move(description), true, std::move(schema)};
}

Parameter query_parameter(std::string name, Schema schema, std::string description) {
  // nullable("string") gives the type {"string","null"}, so the parameter is optional;
  // of_type("string") makes it required.
  const bool admits_null = std::find(schema.type.begin(), schema.type.end(), "null") !=
                           schema.type.end();
  return {std::move(name), Location::query, std::move(description), !admits_null,
          std::move(schema)};
}

RequestBody json_body(std::string schema_name) {
  // The body's schema is only a reference, so build_document must find a component of this name or
  // abort.
  return {{}, {MediaType{"application/json", reference(std::move(schema_name))}}};
}

Response answer(std::string status, std::string description) {
  return {std::move(status), std::move(description), {}};
}

Response answer(std::string status, std::string description, std::string content_type,
                Schema schema) {
  return {std::move(status), std::move(description),
          {MediaType{std::move(content_type), std::move(schema)}}};
}

}  // namespace darezazivuv::openapi
