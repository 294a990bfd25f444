#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machinery the first-boot renderers share: shell quoting, Base64 and the filling of the
// embedded script templates under data/userdata/.
namespace dizazuzaviru::apply::resources {

// The user data of a machine that has no script of its own yet: the shell line alone.
inline constexpr std::string_view no_user_data = "#!/bin/bash\nset -eu\n";

// The text as one shell word in single quotes, each single quote inside written '\'' (It's
// gives 'It'\''s'; the empty text gives ''). Whatever the text holds, bash reads the word back
// as exactly its bytes: nothing in it is expanded.
std::string shell_quote(std::string_view text);

// Base64 of the bytes with the standard alphabet and "=" fill characters, on one line.
std::string base64(std::string_view bytes);

// The number of lines of a text: its line feeds, plus one when text follows the last (an empty
// text has none).
std::size_t line_count(std::string_view text);

// One value a template receives. The marker "@@NAME@@" may stand only as the whole right-hand
// side of a shell assignment (NAME=@@NAME@@); it is replaced by the shell-quoted value, so a
// value can never become shell syntax.
struct TemplateValue {
    std::string_view marker;
    std::string value;
};

// One block of script text a template receives: a line that is exactly "@@NAME@@" is replaced
// by the block's lines (an empty block removes the line).
struct TemplateBlock {
    std::string_view marker;
    std::string text;
};

// Fills the template data/userdata/<name>:
// 1. every line "#@include <file>" becomes the lines of data/userdata/<file>, without its
//    comment lines (they are for the reader of the source, and the cloud counts every byte);
// 2. with a shape letter, a line ending in " #@a" or " #@b" is kept (without the tag) only for
//    that shape; a carriage return before a line break is dropped;
// 3. block lines are replaced by the block's lines (its comment lines dropped too), then every
//    value marker.
// Values act as though the markers were replaced one after another in the given order: a
// value holding a later marker gets that marker's value in its place before it is quoted.
// Refused, naming the template, when it is not embedded, includes a missing file, or holds a
// marker that is not given or that stands anywhere but as an assignment's value: the shipped
// templates never are, and a refusal is a defect of the build.
std::expected<std::string, std::string> fill_template(std::string_view name,
                                                      std::optional<char> shape,
                                                      const std::vector<TemplateValue>& values,
                                                      const std::vector<TemplateBlock>& blocks);

// The same for a script that is no machine's user data, data/<folder>/<name> (the upgrade's
// step scripts under "upgrade"): includes from that folder, values as above, no shape tags
// and no blocks.
std::expected<std::string, std::string> fill_script(std::string_view folder, std::string_view name,
                                                    const std::vector<TemplateValue>& values);

// What a renderer hands the machine when its template cannot be filled: a script that prints
// the reason on the console and fails the first boot at once, so the defect is seen where the
// machine reports, never hidden.
std::string failing_script(std::string_view reason);

// A user-data variable as text, the box's way: a JSON string as it is, anything else (and a
// missing key) the empty text.
std::string string_var(const nlohmann::json& vars, std::string_view key);

// A user-data variable as text, the estate's way: a missing key or null the empty text, a
// string as it is, any other value its compact JSON text (8080 gives "8080").
std::string json_var(const nlohmann::json& vars, std::string_view key);

// Whether the variable is the JSON value true (the string "true" and the number 1 are not).
bool true_var(const nlohmann::json& vars, std::string_view key);

} // namespace dizazuzaviru::apply::resources
