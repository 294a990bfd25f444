#pragma once

#include <string_view>

namespace dizazuzaviru::build_info {

// The tool's own version, the same on every build of this release.
inline constexpr std::string_view version = DIZAZUZAVIRU_VERSION;

// The short commit id (12 lowercase hex digits) of the checkout the build was made from.
extern const std::string_view commit;

} // namespace dizazuzaviru::build_info
