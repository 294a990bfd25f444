#pragma once

#include <optional>
#include <string_view>

namespace dizazuzaviru::embedded {

// The bytes of a file that the build carried in from data/, by its path under data/
// ("schemas/needs.json"); none for a path the build did not carry. The view lives as long
// as the program.
std::optional<std::string_view> find(std::string_view path);

} // namespace dizazuzaviru::embedded
