// Overlay documents for the tests: the shipped example, and a bare one to build cases from.
#pragma once

#include "support/tempdir.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::testoverlays {

inline const std::string example_path =
    (std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "overlay-drovik-erp.json")
        .string();

// The shipped example overlay.
inline nlohmann::json example() {
    return nlohmann::json::parse(testkit::slurp(example_path));
}

// An overlay that asks nothing and brings nothing.
inline nlohmann::json bare() {
    return {{"schema", "overlay/v1"},
            {"name", "app"},
            {"questions", nlohmann::json::array()},
            {"resources", nlohmann::json::array()}};
}

// The example's resource row with this id (the test fails loudly on a wrong id).
inline nlohmann::json& row(nlohmann::json& overlay, const std::string& id) {
    for (auto& r : overlay["resources"]) {
        if (r["id"] == id) {
            return r;
        }
    }
    throw std::runtime_error("no resource " + id);
}

// The example's question with this key.
inline nlohmann::json& question(nlohmann::json& overlay, const std::string& key) {
    for (auto& q : overlay["questions"]) {
        if (q["key"] == key) {
            return q;
        }
    }
    throw std::runtime_error("no question " + key);
}

} // namespace dizazuzaviru::testoverlays
