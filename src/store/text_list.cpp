/*
 * Turns a JSON list of texts into a vector of strings, stopping at the first item that is no text.
 */
#include "store/text_list.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::store_lists {

std::optional<std::string> read_texts(const nlohmann::json& value, std::vector<std::string>& out) {
    // Checked before the clear, so `out` keeps its contents here.
    if (!value.is_array()) {
        return "must be a list of texts";
    }
    out.clear();
    for (const auto& item : value) {
        if (!item.is_string()) {
            return "must be a list of texts";
        }
        out.push_back(item.get<std::string>());
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply::store_lists
