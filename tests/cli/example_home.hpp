// A newcomer's home for runs of the built binary on the examples: a copy of the example price
// cache in it, a fixed day for prices, fake AWS credentials and no Azure scope, and the example
// needs (with changes laid over them) written to ~/needs.json.
#pragma once

#include "support/home.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

struct ExampleHome {
    Home h;
    std::filesystem::path cache;

    ExampleHome() : cache(h.home.path() / "prices") {
        std::filesystem::copy(examples() / "prices", cache,
                              std::filesystem::copy_options::recursive);
        h.defaults = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                      {"AZURE_RESOURCE_GROUP", std::nullopt},
                      {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                      {"AWS_SECRET_ACCESS_KEY", "not-a-secret"}};
    }

    static std::filesystem::path examples() {
        return std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    }

    // examples/needs-<cloud>.json with `changes` merged in (a null value removes a key), as
    // ~/needs.json; its path.
    std::string needs(const std::string& cloud, const nlohmann::json& changes) const {
        auto doc = nlohmann::json::parse(slurp(examples() / ("needs-" + cloud + ".json")));
        doc.merge_patch(changes);
        const auto path = h.home.path() / "needs.json";
        std::ofstream(path) << doc.dump();
        return path.string();
    }

    // `command` of the needs file, offline from the copied cache, then `more`.
    Outcome offline(const std::string& command, const std::string& needs,
                    const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {command, needs, "--offline", "--price-cache",
                                         cache.string()};
        args.insert(args.end(), more.begin(), more.end());
        return h.run(args);
    }
};

} // namespace dizazuzaviru::testkit
