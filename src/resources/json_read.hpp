#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// Helpers for reading the resource model's records from JSON values with the JSON reader's own
// wording, so that a refusal reads the same whether a record came from a file or from memory.
namespace dizazuzaviru::apply::resources::json_read {

// The object's member of that key; none when the value is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// The object's member of that key, or a null value when the value is no object or lacks the
// key: for readers that treat a missing member and a null one alike.
const nlohmann::json& at(const nlohmann::json& object, std::string_view key);

// The member when it is a text; none otherwise.
const std::string* text_member(const nlohmann::json& object, std::string_view key);

// Lenient readers for screens that print whatever a document holds: the text, or empty for
// anything else; true only for the JSON value true; cents only from a JSON integer that fits a
// signed 64-bit count (a fraction, a larger number or another type is 0, so a stray value never
// shows as a price).
std::string text_of(const nlohmann::json& value);
bool flag_of(const nlohmann::json& value);
std::int64_t cents_of(const nlohmann::json& value);

// The items of an array; an empty array for anything else.
const nlohmann::json& items_of(const nlohmann::json& value);

// Compact JSON text of any value (a missing member's null as "null"); bytes that are not UTF-8
// are replaced, so it never throws.
std::string compact(const nlohmann::json& value);

// A value as the reader's messages show it: "integer `5`", "floating point `1.5`", "boolean
// `true`", "string \"x\"", "null", "sequence" or "map".
std::string describe(const nlohmann::json& value);

// "invalid type: <described value>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// "missing field `<key>`".
std::string missing_field(std::string_view key);

} // namespace dizazuzaviru::apply::resources::json_read
