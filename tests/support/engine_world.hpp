#pragma once

// A store on a test clock and a small cloud that outlives every engine made over them, as one
// installation sees them across several runs.

#include "apply/engine.hpp"
#include "base/clock.hpp"
#include "store/state.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

namespace dizazuzaviru::testkit {

struct EngineWorld {
    explicit EngineWorld(apply::provider::Cloud cloud_of = apply::provider::Cloud::aws)
        : cloud(cloud_of) {}

    TempDir dir;
    clock::TestClock clock;
    apply::state::Store store{dir.path(), clock};
    MemoryProvider cloud;

    // One run of a fresh engine over the same cloud and store, given the plan document as the
    // apply command is: read into the typed plan first, its refusal the run's.
    std::expected<nlohmann::json, error::Error> apply(const nlohmann::json& plan,
                                                      apply::ApplyOptions options = {}) {
        auto typed = apply::plan_file::plan_from_json(plan);
        if (!typed) {
            return std::unexpected(typed.error());
        }
        apply::Engine engine(cloud, store);
        return engine.apply(*typed, options);
    }
    std::expected<nlohmann::json, error::Error> teardown(apply::TeardownOptions options = {},
                                                         const std::string& install = "") {
        const std::string id = install.empty() ? std::string("zizizoz-ab12cd") : install;
        auto state = store.load_state(id);
        if (!state || !*state) {
            return std::unexpected(error::Error::NoStateFile{id, "(none)"});
        }
        apply::Engine engine(cloud, store);
        return engine.teardown(**state, options);
    }
    apply::state::State state(const std::string& install = "zizizoz-ab12cd") const {
        auto loaded = store.load_state(install);
        if (!loaded || !*loaded) {
            return {};
        }
        return **loaded;
    }
    std::string log(const std::string& install = "zizizoz-ab12cd") const {
        return slurp(dir.path() / "installs" / install / "apply.log");
    }
};

// What a record says of its resource, for comparing runs: id, status, provider id, token.
using RecordView = std::tuple<std::string, std::string, std::string, std::string>;

inline std::vector<RecordView> records_of(const apply::state::State& state) {
    std::vector<RecordView> out;
    for (const auto& r : state.resources) {
        out.emplace_back(r.id, std::string(apply::state::to_text(r.status)),
                         r.provider_id.value_or("-"), r.token.value_or("-"));
    }
    return out;
}

} // namespace dizazuzaviru::testkit
