// A throw-away home and store for runs of the built binary: every run sees only these
// directories, no provider, recording or stop setting of the machine's own environment, and no
// instance metadata service.
#pragma once

#include "support/engine_plans.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

struct Home {
    using Env = std::map<std::string, std::optional<std::string>>;

    TempDir home;
    TempDir store;
    // Settings every run of this home gets on top of the isolating ones.
    Env defaults;

    Env env(Env more = {}) const {
        Env out = {
            {"HOME", home.path().string()},
            {"DIZAZUZAVIRU_HOME", store.path().string()},
            {"DIZAZUZAVIRU_PROVIDER", std::nullopt},
            {"DIZAZUZAVIRU_RECORDING", std::nullopt},
            {"DIZAZUZAVIRU_KILL_AFTER", std::nullopt},
            {"AWS_EC2_METADATA_DISABLED", "true"},
        };
        for (const auto& [k, v] : defaults) {
            out[k] = v;
        }
        for (auto& [k, v] : more) {
            out[k] = v;
        }
        return out;
    }
    Outcome run(std::vector<std::string> args, Env more = {}) const {
        return run_tool({.args = std::move(args), .env = env(std::move(more))});
    }
    std::filesystem::path install_dir(const std::string& install = plan_install) const {
        return store.path() / "installs" / install;
    }
    nlohmann::json state(const std::string& install = plan_install) const {
        return nlohmann::json::parse(slurp(install_dir(install) / "state.json"));
    }
};

} // namespace dizazuzaviru::testkit
