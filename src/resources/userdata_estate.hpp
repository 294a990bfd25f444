#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// The `user_data` names of the estate's machines (shape c on AWS).
inline constexpr std::string_view estate_directory_user_data = "zizizoz-estate-directory";
inline constexpr std::string_view estate_member_user_data = "zizizoz-estate";
inline constexpr std::string_view pageserver_user_data = "zizizoz-pageserver";
inline constexpr std::string_view safekeeper_user_data = "zizizoz-safekeeper";

// The run secret that holds the estate directory's postgres password when the vars name none
// under "password_secret".
inline constexpr std::string_view default_directory_password_secret = "estate_directory_password";

// The engine's first-boot block of an estate host: the directory's for the name
// "zizizoz-estate-directory" exactly, a control-plane member's for any other name, with the
// tail unit when "tail" is JSON true. Values are read the estate's way (a number gives its
// decimal text) and placed single-quoted. The directory password is read on the machine from
// the secret file that "password_secret" names (estate_directory_password when it names none);
// it is never in the text. Never fails.
std::string render_estate_user_data(std::string_view name, const nlohmann::json& vars);

// The pageserver's first-boot block. Never fails.
std::string render_pageserver_user_data(const nlohmann::json& vars);

// A safekeeper's first-boot block. Never fails.
std::string render_safekeeper_user_data(const nlohmann::json& vars);

} // namespace dizazuzaviru::apply::resources
