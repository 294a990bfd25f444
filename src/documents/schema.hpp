#pragma once

#include "base/error.hpp"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::schema {

// The embedded schema of a kind ("needs", "plan", ...), parsed anew at every call. A kind the
// program carries no schema for is refused by name.
std::expected<nlohmann::json, error::Error> schema_for(std::string_view kind);

// Checks that the document is tagged "<kind>/v1" and meets that kind's schema. Refuses a
// missing tag (or one without "/"), another kind, another version, or a kind without a schema;
// violations come back all at once, in the order the walk finds them. The document is only read.
std::expected<void, error::Error> check_document(const nlohmann::json& document,
                                                 std::string_view kind);

// Every violation of the schema by the document, each naming its place by a path from "$";
// empty when the document is valid. Applies type, const, enum, minimum, required, properties,
// additionalProperties (as a schema) and items; every other keyword is ignored.
std::vector<std::string> validate(const nlohmann::json& schema, const nlohmann::json& document);

// One step of the walk: appends the violations of `value` at `path` to `messages`. A value of
// the wrong type gets that one message and nothing below it is looked at.
void walk(const nlohmann::json& schema, const nlohmann::json& value, const std::string& path,
          std::vector<std::string>& messages);

// Whether the value is of the named JSON Schema type; "integer" takes a whole double (3.0).
// An unknown name takes nothing.
bool type_ok(std::string_view name, const nlohmann::json& value);

} // namespace dizazuzaviru::schema
