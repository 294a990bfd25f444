#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

// The one reader of a stored list of texts, which the plan file and the state records share so
// that a list refused in one is refused in the other with the same words.
namespace dizazuzaviru::apply::store_lists {

// The items of a JSON list of texts, replacing what `out` held; "must be a list of texts" when
// the value is no list or an item is no text (then `out` holds the texts before that item).
std::optional<std::string> read_texts(const nlohmann::json& value, std::vector<std::string>& out);

} // namespace dizazuzaviru::apply::store_lists
