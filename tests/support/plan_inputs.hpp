#pragma once

// Alternatives documents for the plan tests, priced as `advise` prices them from the example
// needs and the example price cache (offline, a fixed today), each made once per test process;
// and the choice/v1 that names one of them.

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "documents/needs.hpp"
#include "store/state.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "verbs.hpp"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace dizazuzaviru::testkit {

inline const std::filesystem::path examples_dir =
    std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";

// The alternatives `advise --json` prints for the example needs of the cloud ("aws" or
// "azure"), with the example overlay when asked, priced in-process from the example price
// cache on 2026-12-15. Extra needs members (such as overlay answers) are merged in first.
inline nlohmann::json advised(const std::string& cloud, bool overlay = false,
                              const nlohmann::json& more_needs = nlohmann::json::object()) {
    static std::map<std::string, nlohmann::json> made;
    const auto key = cloud + (overlay ? "+overlay" : "") + more_needs.dump();
    if (auto found = made.find(key); found != made.end()) {
        return found->second;
    }
    auto document = nlohmann::json::parse(slurp(examples_dir / ("needs-" + cloud + ".json")));
    document.update(more_needs);
    auto needs = needs::Needs::from_value(document);
    if (!needs) {
        throw std::runtime_error("needs: " + needs.error().message());
    }
    if (overlay) {
        needs->overlay = nlohmann::json::parse(slurp(examples_dir / "overlay-drovik-erp.json"));
    }
    TempDir dir;
    clock::TestClock today(clock::TimePoint{std::chrono::seconds{1'797'292'800}}); // 2026-12-15
    const context::Context context{today, env::from_map({{"HOME", (dir / "home").string()}})};
    cli::Advise options;
    options.offline = true;
    // A copy, so nothing the pricing may write reaches the source tree.
    std::filesystem::copy(examples_dir / "prices", dir / "prices",
                          std::filesystem::copy_options::recursive);
    options.price_cache = dir / "prices";
    auto alternatives = cli::advise_value(*needs, options, context);
    if (!alternatives) {
        throw std::runtime_error("advise: " + alternatives.error());
    }
    return made[key] = std::move(*alternatives);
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
