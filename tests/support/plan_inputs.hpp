#pragma once

// Alternatives documents for the plan tests, priced by the built binary's `advise` from the
// example needs and the example price cache (offline, a fixed today), each made once per test
// program; and the choice/v1 that names one of them.

#include "apply/state.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace dizazuzaviru::testkit {

inline const std::filesystem::path examples_dir =
    std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";

// `advise --json` of the example needs of the cloud ("aws" or "azure"), with the example
// overlay when asked. Extra needs members (such as overlay answers) are merged in first.
inline nlohmann::json advised(const std::string& cloud, bool overlay = false,
                              const nlohmann::json& more_needs = nlohmann::json::object()) {
    static std::map<std::string, nlohmann::json> made;
    const auto key = cloud + (overlay ? "+overlay" : "") + more_needs.dump();
    if (auto found = made.find(key); found != made.end()) {
        return found->second;
    }
    TempDir dir;
    std::filesystem::copy(examples_dir / "prices", dir / "prices",
                          std::filesystem::copy_options::recursive);
    auto needs = nlohmann::json::parse(slurp(examples_dir / ("needs-" + cloud + ".json")));
    needs.update(more_needs);
    const auto needs_path = dir.write("needs.json", needs.dump());
    std::vector<std::string> args = {"advise", needs_path.string(), "--offline",
                                     "--json", "--price-cache",     (dir / "prices").string()};
    if (overlay) {
        args.push_back("--overlay");
        args.push_back((examples_dir / "overlay-drovik-erp.json").string());
    }
    const auto r = run_tool({.args = args,
                             .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                     {"HOME", (dir / "home").string()},
                                     {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                     {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                     {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                                     {"AWS_EC2_METADATA_DISABLED", "true"}}});
    if (r.status != 0) {
        throw std::runtime_error("advise failed: " + r.err);
    }
    return made[key] = nlohmann::json::parse(r.out);
}

// The choice of one shape of that document under an install name.
inline nlohmann::json choice_of(const nlohmann::json& alternatives, const std::string& shape,
                                const std::string& name = "erp",
                                const nlohmann::json& overrides = nlohmann::json::object()) {
    return {{"schema", "choice/v1"},
            {"alternatives_id", apply::state::sha256_of(alternatives)},
            {"shape", shape},
            {"install_name", name},
            {"overrides", overrides}};
}

} // namespace dizazuzaviru::testkit
