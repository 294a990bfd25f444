// Key sets of JSON objects, for tests that hold a document against the key table it promises.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

using Keys = std::set<std::string>;

// The member names of a JSON object; empty for any other value.
inline Keys keys_of(const nlohmann::json& value) {
    Keys out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.insert(it.key());
        }
    }
    return out;
}

// The member names of an ordered JSON object in the order they are written.
inline std::vector<std::string> keys_in_order(const nlohmann::ordered_json& value) {
    std::vector<std::string> out;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.push_back(it.key());
        }
    }
    return out;
}

} // namespace dizazuzaviru::testkit
