#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// What a run has learned so far, by reference name: the provider id of every step created,
// adopted or found, under the step id, and every derived output read, under the whole name
// ("estate-directory.private-address").
using Known = std::map<std::string, std::string>;

// A parameter string whose whole text is "${", a name and "}" stands for a value the cloud hands
// out only once an earlier step is made: "${X}" is step X's provider id, "${X.address}" its
// public address, "${X.private-address}" its machine's private address, and
// "${X.validation-name-N}" / "${X.validation-value-N}" the N-th DNS validation record of
// certificate step X. Text around a reference makes an ordinary string; keys are never
// references.
namespace references {

// The outputs a derived reference may name after its step id and a dot.
inline constexpr std::string_view address = "address";
inline constexpr std::string_view private_address = "private-address";
inline constexpr std::string_view validation_name = "validation-name-";
inline constexpr std::string_view validation_value = "validation-value-";

// The name the text refers to (everything between the leading "${" and the final "}", taken
// verbatim, possibly empty), or none when the text is not a reference.
std::optional<std::string_view> name_of(std::string_view text);

// "${step}": the reference to a step's provider id.
std::string to(std::string_view step_id);
// "${step.output}": the reference to one of a step's derived outputs.
std::string to(std::string_view step_id, std::string_view output);

// A derived reference's name split at its last dot: the step it reads and the output.
struct Derived {
    std::string step;
    std::string output;

    bool operator==(const Derived&) const = default;
};
// None for a name without a dot (a plain provider-id reference).
std::optional<Derived> derived(std::string_view name);

// Appends the name of every reference in the value: array elements in order, object values in
// key order, a name that occurs twice listed twice. Never fails.
void walk(const nlohmann::json& value, std::vector<std::string>& names);
std::vector<std::string> walk(const nlohmann::json& value);

} // namespace references

// The value with every reference replaced by a string holding the known text for its name (a
// string even when the text is all digits); other strings, numbers, booleans and null are
// copied, objects keep every key. The first reference (in walk order) whose name is not known
// fails the whole resolution with "depends on <name>, which has no provider id yet"; nothing is
// returned partly replaced.
std::expected<nlohmann::json, std::string> resolve(const nlohmann::json& value, const Known& known);

} // namespace dizazuzaviru::apply::resources
