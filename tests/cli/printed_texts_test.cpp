// Texts the tool prints that once named the wrong thing: a refused shape named as another, a
// teardown row found by a listing that named its provider id twice, and an Azure walk given an
// AWS region as its example, a stopped teardown's retry line that dropped its options, an
// answer's escape sequence written raw into plan.md, a walk that took 0 tenants or ended without
// saying how to go on, and census rows that gave every foreign resource one reason. Each through
// the built binary, offline from a copy of the example price cache on a fixed day, teardowns and
// censuses through tapes of the in-memory cloud.
#include "apply/engine.hpp"
#include "cli/tui_walker.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/memory_provider.hpp"
#include "support/memory_tape.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::printed_texts_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using apply::resources::Kind;

// The example shape (b) plan applied and torn down with `options` through a tape of the
// in-memory cloud, which `before_teardown` changes after the apply; the run of the teardown
// command given `more` arguments, both replayed from that tape in `home`'s store.
Outcome torn_down(const Home& home, const TempDir& dir,
                  const std::function<void(MemoryProvider&)>& before_teardown,
                  const apply::TeardownOptions& options, const std::vector<std::string>& more) {
    const json plan = shape_b_plan();
    const auto tape = dir / "teardown.json";
    record_memory_tape(
        tape, plan,
        [&](apply::Engine& engine, const apply::state::Store& store, MemoryProvider& cloud) {
            EXPECT_TRUE(engine.apply(typed(plan), {}));
            before_teardown(cloud);
            auto state = store.load_state(plan_install);
            EXPECT_TRUE(state && *state);
            if (state && *state) {
                const auto down = engine.teardown(**state, options);
                EXPECT_TRUE(down) << down.error().message();
            }
        },
        "texts");
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto applied = home.run({"apply", plan_path.string(), "--replay", tape.string()});
    EXPECT_EQ(applied.status, 0) << applied.err;
    std::vector<std::string> args = {"teardown", plan_install, "--replay", tape.string()};
    args.insert(args.end(), more.begin(), more.end());
    return home.run(args);
}

// The example shape (b) plan applied through a tape of the in-memory cloud, which `seed` then
// gives resources of its own under the installation's tag, and the census command's text of it,
// both replayed from that tape in `home`'s store.
Outcome census_of(const Home& home, const TempDir& dir,
                  const std::function<void(MemoryProvider&)>& seed) {
    const json plan = shape_b_plan();
    const auto tape = dir / "census.json";
    record_memory_tape(
        tape, plan,
        [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider& cloud) {
            EXPECT_TRUE(engine.apply(typed(plan), {}));
            seed(cloud);
            EXPECT_TRUE(engine.census_with(plan_install, {}));
        },
        "texts");
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto applied = home.run({"apply", plan_path.string(), "--replay", tape.string()});
    EXPECT_EQ(applied.status, 0) << applied.err;
    return home.run({"census", plan_install, "--replay", tape.string()});
}

// The file of an overlay that asks these questions and makes nothing, in the walker's home.
fs::path questions_overlay(const Walker& walker, const json& questions) {
    return walker.h.home.write("questions.json", json{{"schema", "overlay/v1"},
                                                      {"name", "app"},
                                                      {"version", "1"},
                                                      {"questions", questions},
                                                      {"resources", json::array()}}
                                                     .dump());
}

TEST(PrintedTexts, EachTextNamesWhatItIsAbout) {
    // The example needs on a private network.
    const Walker walker;
    json needs =
        json::parse(slurp(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json"));
    needs["private_networking"] = true;
    const auto private_needs = walker.h.home.write("private.json", needs.dump());
    const std::string bastion = "the shape (c) engine has no resource for the priced line "
                                "\"bastion\": private_networking=on needs a bastion and a private "
                                "subnet, which the shape (c) engine does not build yet (K11 C1); "
                                "nothing was created";
    // The rows of a teardown are named by the record's id and its provider id; a row of what a
    // listing found already carries both in its id.
    // A policy's snapshot carries the data volume's tags; what the closing listing alone finds
    // and no record holds (here: another store's address) is left, and named once.
    const auto policy_snapshot = [](MemoryProvider& cloud) {
        for (const auto& r : cloud.under_install(plan_install)) {
            if (r.kind == Kind::data_volume) {
                cloud.seed(Kind::snapshot, "snap-1", r.tags);
            }
        }
    };
    const auto late_address = [](MemoryProvider& cloud) {
        for (const auto& r : cloud.under_install(plan_install)) {
            if (r.kind == Kind::elastic_ip) {
                auto tags = r.tags;
                tags["dizazuzaviru:token"] = "zizizoz-ab12cd-elastic-ip-another-store";
                cloud.seed(Kind::elastic_ip, "eip-late", tags);
            }
        }
        cloud.hide_from_next_listing("eip-late");
    };

    struct Case {
        std::string name;
        std::function<Outcome()> run;
        // Found on standard output, or on standard error when `on_err`.
        std::string text;
        bool on_err;
        // Found nowhere; empty for no such text.
        std::string never;
    };
    const std::vector<Case> cases = {
        {"plan of the estate refused for its private network",
         [&] {
             return walker.h.run({"plan", private_needs.string(), "--shape", "c", "--offline",
                                  "--price-cache", walker.cache.string()});
         },
         "dizazuzaviru: " + bastion + "\n", true, "shape (a)"},
        {"the walk's pick of the estate refused for its private network",
         [&] {
             return walker.walk(example_sizes
                                + std::vector<std::string>{"yes", "", "yes", "", "", "", "3"});
         },
         "[b] back to the numbers\n" + bastion + ".\n", false, ""},
        {"an empty region on Azure",
         [&] {
             return walker.walk({"2", "", "eastus"});
         },
         "The region is never guessed. Type one, e.g. eastus.\n", false, "us-east-1."},
        {"a snapshot the policy made, kept",
         [&] {
             const Home home;
             const TempDir dir;
             return torn_down(home, dir, policy_snapshot, {.keep_data = true}, {"--keep-data"});
         },
         "  1/10  snapshot snap-1                             kept ($0.00/month)\n", false,
         "snap-1 snap-1"},
        {"a resource the closing listing found",
         [&] {
             const Home home;
             const TempDir dir;
             return torn_down(home, dir, late_address, {.confirm = plan_install},
                              {"--confirm", plan_install});
         },
         "  10/10  elastic-ip eip-late                         FAILED: still under the "
         "installation's tag after the teardown's deletes\n",
         false, "eip-late eip-late"},
    };
    // An answer that holds a terminal's escape sequence, and a question with a bidirectional
    // override in its text.
    const std::string title = "erp\x1b]0;t\x07.example.net";
    const std::string shown_title = "erp\\u{1b}]0;t\\u{7}.example.net";
    const auto plan_md_of = [&](const Walker& w, const std::vector<std::string>& answers,
                                const std::vector<std::string>& more) {
        auto ran = w.walk(answers, more);
        EXPECT_EQ(ran.status, 0) << ran.err;
        const auto installs = w.installs();
        EXPECT_EQ(installs.size(), 1u);
        ran.out = installs.empty() ? "" : slurp(w.install_dir(installs[0]) / "plan.md");
        return ran;
    };
    const auto foreign_three = [](MemoryProvider& cloud) {
        std::string instance_token;
        for (const auto& r : cloud.under_install(plan_install)) {
            if (r.kind == Kind::instance) {
                instance_token = r.tags.at("dizazuzaviru:token");
            }
        }
        const apply::resources::Tags bare = {{"dizazuzaviru:install", plan_install}};
        cloud.seed(Kind::elastic_ip, "eip-bare", bare);
        auto theirs = bare;
        theirs["dizazuzaviru:resource"] = "instance";
        theirs["dizazuzaviru:token"] = plan_install + std::string("-instance-theirs");
        cloud.seed(Kind::instance, "i-theirs", theirs);
        auto swapped = bare;
        swapped["dizazuzaviru:resource"] = "security-group";
        swapped["dizazuzaviru:token"] = instance_token;
        cloud.seed(Kind::security_group, "sg-swapped", swapped);
    };
    // The retry line names the tape the teardown replayed, by its path.
    const TempDir retry_dir;
    const std::vector<Case> more_cases = {
        {"a stopped teardown's retry line",
         [&] {
             const Home home;
             const TempDir& dir = retry_dir;
             return torn_down(home, dir,
                              [](MemoryProvider& cloud) {
                                  cloud.fail("delete", "refused", std::nullopt, Kind::elastic_ip);
                              },
                              {.confirm = plan_install, .keep_data = true},
                              {"--confirm", plan_install, "--keep-data"});
         },
         fmt::format("dizazuzaviru: teardown stopped; dizazuzaviru teardown {0} --confirm {0} "
                     "--keep-data --replay {1}\n",
                     plan_install, (retry_dir / "teardown.json").string()),
         true, ""},
        {"plan.md of an answer with an escape sequence",
         [&] {
             const Walker w;
             return plan_md_of(w,
                               example_sizes + std::vector<std::string>{"30", title, "", "tok-x"}
                                   + example_switches + std::vector<std::string>{"", "2", "quit"},
                               {"--overlay", (fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples"
                                              / "overlay-drovik-erp.json")
                                                 .string()});
         },
         "public_host=" + shown_title, false, "\x1b"},
        {"an overlay's question with a bidirectional override",
         [&] {
             const Walker w;
             return w.walk(example_sizes + std::vector<std::string>{"3"},
                           {"--overlay", questions_overlay(w, json::array({{
                                                                  {"key", "seats"},
                                                                  {"text", "How many seats\u202e?"},
                                                                  {"unit", "seats"},
                                                                  {"infer", "1"},
                                                                  {"basis", "asked"},
                                                              }}))
                                             .string()});
         },
         "How many seats\\u{202e}?", false, "\xe2\x80\xae"},
        {"a walk's 0 tenants",
         [&] {
             return walker.walk({"1", "eu-west-1", "0"});
         },
         "Type a number of at least 1, or press Enter to skip.\n", false, ""},
        {"a walk that cannot apply for a secret it was not given",
         [&] {
             const Walker w;
             const auto tape = w.h.home.path() / "shipped.json";
             fs::copy_file(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes" / "shape-b.json", tape);
             return w.walk(
                 example_sizes + example_switches + std::vector<std::string>{"", "3", "apply"}, {},
                 {{"DIZAZUZAVIRU_PROVIDER", "recorded"},
                  {"DIZAZUZAVIRU_RECORDING", tape.string()}});
         },
         "; install zizizoz-", true, ""},
        {"census rows foreign for their tokens",
         [&] {
             const Home home;
             const TempDir dir;
             return census_of(home, dir, foreign_three);
         },
         "  FOREIGN: elastic-ip eip-bare (carries no client token)\n"
         "  FOREIGN: instance i-theirs (carries a client token of no step of this installation: "
         "another store's installation of this id)\n"
         "  FOREIGN: security-group sg-swapped (carries the client token of step instance under "
         "the tag of step security-group)\n",
         false, ""},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), more_cases.begin(), more_cases.end());
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const auto ran = c.run();
        const std::string& where = c.on_err ? ran.err : ran.out;
        EXPECT_NE(where.find(c.text), std::string::npos) << ran.out << ran.err;
        if (!c.never.empty()) {
            EXPECT_EQ(ran.out.find(c.never), std::string::npos) << ran.out;
            EXPECT_EQ(ran.err.find(c.never), std::string::npos) << ran.err;
        }
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::printed_texts_test
