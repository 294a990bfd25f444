// The layer check holds more than the floors: an include that breaks one of its never pairs fails
// it, naming the file, the pair and why, while the same include elsewhere, or one of the folder's
// own, passes. The check runs over a small tree of planted sources.

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <string>

namespace dizazuzaviru::testkit::layer_rules_test {
namespace {

TEST(LayerRules, APlantedIncludeThatBreaksANeverPairFailsTheCheck) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const std::string script = std::string(DIZAZUZAVIRU_SOURCE_DIR) + "/scripts/check_layers.py";
    const std::string python = python_for(Peer::python3);
    struct Case {
        std::string file;
        std::string header;
        // What the check says of it; empty when it passes.
        std::string said;
    };
    const Case cases[] = {
        {"live_aws/tenants.cpp", "store/state.hpp",
         "live_aws/tenants.cpp: includes 'store/state.hpp', and live_aws never includes store: "
         "a provider is handed what it needs of the store's files by the engine "
         "(Provider::estates)\n"},
        {"apply/engine_apply.cpp", "plans/estate.hpp",
         "apply/engine_apply.cpp: includes 'plans/estate.hpp', and apply never includes plans: "
         "the engine reads a plan through the plan document it holds and resources/\n"},
        {"tapes/recorded_replay.cpp", "store/state.hpp",
         "tapes/recorded_replay.cpp: includes 'store/state.hpp', and tapes/recorded_* never "
         "includes store: a provider is handed what it needs of the store's files by the engine "
         "(Provider::estates)\n"},
        {"cloudflare/tunnels.cpp", "tapes/recording.hpp",
         "cloudflare/tunnels.cpp: includes 'tapes/recording.hpp', and cloudflare never includes "
         "tapes: a client speaks its service's API and knows none of the providers built on it\n"},
        {"base/text.cpp", "store/state.hpp",
         "base/text.cpp: base includes 'store/state.hpp' from the higher layer store\n"},
        // The hook that keeps a replay's cursor in the store is no provider; the store's own
        // headers are its own; the engine reaches the store.
        {"tapes/recording.cpp", "store/state.hpp", ""},
        {"store/state.cpp", "store/plan_file.hpp", ""},
        {"apply/engine_apply.cpp", "store/state.hpp", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " includes " + c.header);
        const TempDir tree;
        tree.write("src/provider/provider.hpp", "#pragma once\n#include \"resources/steps.hpp\"\n");
        tree.write("src/live_aws/live_aws.cpp", "#include \"provider/provider.hpp\"\n");
        tree.write("src/" + c.file, "#include \"" + c.file.substr(0, c.file.find('/'))
                                        + "/own.hpp\"\n#include \"base/text.hpp\"\n");
        const auto clean = run_program(python, {.args = {script, (tree / "src").string()}});
        EXPECT_EQ(clean.status, 0) << what_ran(clean);
        EXPECT_EQ(clean.err, "");

        tree.write("src/" + c.file, "#include \"base/text.hpp\"\n#include \"" + c.header + "\"\n");
        const auto planted = run_program(python, {.args = {script, (tree / "src").string()}});
        EXPECT_EQ(planted.status, c.said.empty() ? 0 : 1) << what_ran(planted);
        EXPECT_EQ(planted.err, c.said);
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::layer_rules_test
