#include "base/screens.hpp"

#include "base/text.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace dizazuzaviru::screens {

std::string boxed(std::string_view text, std::optional<std::string_view> bracket,
                  std::size_t width) {
    const std::size_t count = text::characters(text);
    const std::size_t padding = width > count ? width - count : 1;
    return fmt::format("{}{}[{}]", text, std::string(padding, ' '), bracket.value_or("__"));
}

std::string how_big_line(std::string_view text, std::optional<std::string_view> bracket) {
    return boxed(text, bracket, 66);
}

std::string where_(std::string_view cloud) {
    using Example = std::pair<std::string_view, std::string_view>;
    constexpr std::array<Example, 3> azure = {
        {{"eastus", "East US"}, {"westus2", "West US 2"}, {"westeurope", "West Europe"}}};
    constexpr std::array<Example, 3> aws = {
        {{"us-east-1", "N. Virginia"}, {"us-west-2", "Oregon"}, {"eu-west-1", "Ireland \u2026"}}};
    const auto& examples = cloud == "azure" ? azure : aws;
    std::string out = "Which region? Pick the one closest to the people who will use it.\n"
                      "(type to search)  ";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        if (i > 0) {
            out += std::string(18, ' ');
        }
        out += fmt::format("{}  {}\n", examples[i].first, examples[i].second);
    }
    return out;
}

} // namespace dizazuzaviru::screens
