#pragma once

#include "base/error.hpp"
#include "overlay/overlay.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::overlay {

// The delimiter through which the first boot writes user_data_append to a file; no line of the
// text may be exactly this.
inline constexpr std::string_view user_data_marker = "DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF";

// Refuses a text that is not one line of at most 1024 bytes without line feed, carriage return
// or NUL, naming it "{word} {name}" and showing its first 40 characters.
std::expected<void, error::Error> check_text(std::string_view name, std::string_view word,
                                             std::string_view text);

// The post-install block of a run-after-install row (`rows` are the document's resource rows,
// for its after list), or its refusal.
std::expected<PostInstall, error::Error> parse_post_install(std::string_view id,
                                                            const nlohmann::json& row,
                                                            const nlohmann::json& rows,
                                                            const std::vector<Question>& questions);

// The document's user_data_append: none when absent, null or blank, else the text as written;
// refused when it is not shell text the first boot can carry.
std::expected<std::optional<std::string>, error::Error>
parse_user_data_append(const nlohmann::json& document);

// "{id}: run-after-install script ({n} bytes, sha256 {12 hex}) after box-ready[ and {after}],
// order {order}".
std::string post_install_label(std::string_view id, const PostInstall& post_install);

// "${install.id}, ${install.name}": the only references the engine substitutes in
// user_data_append.
std::string user_data_append_placeholder_list();

// The SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string script_sha256(std::string_view text);

// The number of lines of a text: its line feeds, plus one when text follows the last.
std::size_t line_count(std::string_view text);

// A row's member of that key; none when the row is no object, or the member is missing or null.
const nlohmann::json* field(const nlohmann::json& row, std::string_view key);

} // namespace dizazuzaviru::overlay
