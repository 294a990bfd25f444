// The backup and restore commands' own refusals through the built binary, each before any
// provider is chosen: nothing is read from a cloud and nothing is written to the store.
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::cli::restore_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(fs::relative(e.path(), dir).string());
    }
    return out;
}

TEST(RestoreCommand, OptionRefusalsComeBeforeAnyProvider) {
    testkit::Home home;
    const std::string source = "source-0a0b0c";
    fs::create_directories(home.install_dir(source));
    std::ofstream(home.install_dir(source) / "plan.json") << testkit::shape_b_plan(source).dump();
    const auto before = entries_under(home.store.path());
    const std::string at_refusal =
        "dizazuzaviru: restore is not valid: restore --at 2026-12-01T00:00:00Z: a point-in-time "
        "restore to an arbitrary timestamp is the WAL backup's path through the box's own "
        "restore-to-timestamp, which ZizizOZ {} does not carry;";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<std::string> from = {"restore", "--from-state", source, "--name", "copy"};
    const auto with = [&](std::vector<std::string> more) {
        auto args = from;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"both forms", with({"--point", "rp-1", "--at", "2026-12-01T00:00:00Z"}),
         "dizazuzaviru: restore takes --point <id> or --at <timestamp>, not both\n"},
        {"neither form", from,
         "dizazuzaviru: restore takes --point <id> (`dizazuzaviru census <source>` lists the "
         "points; --at <timestamp> is the refused timestamp form)\n"},
        {"the timestamp form", with({"--at", "2026-12-01T00:00:00Z"}),
         fmt::format(fmt::runtime(at_refusal), "1.5.7.20")},
        {"the timestamp form of a named release",
         with({"--at", "2026-12-01T00:00:00Z", "--zizizoz-version", "1.5.7.19"}),
         fmt::format(fmt::runtime(at_refusal), "1.5.7.19")},
        // A release outside the table is not this refusal's: the newest is named.
        {"the timestamp form of an unknown release",
         with({"--at", "2026-12-01T00:00:00Z", "--zizizoz-version", "0.0.1"}),
         fmt::format(fmt::runtime(at_refusal), "1.5.7.20")},
        // The missing plan is reported before the clash of the two forms.
        {"no saved plan",
         {"restore", "--from-state", "other-0a0b0c", "--name", "copy", "--point", "rp-1", "--at",
          "2026-12-01T00:00:00Z"},
         "dizazuzaviru: restore --from-state other-0a0b0c: "},
        // The new name is checked as every plan checks it, before any provider: a leading "-"
        // would make every command that names the new install read it as an option.
        {"a new name beginning with a dash",
         {"restore", "--from-state", source, "--name", "-x", "--point", "rp-1"},
         "dizazuzaviru: choice/v1 is not valid: install_name \"-x\" must be 1-40 characters of "
         "a-z, 0-9 and '-', not beginning with '-'"},
        {"backup without a saved plan",
         {"backup", "--state", "other-0a0b0c"},
         "dizazuzaviru: backup other-0a0b0c: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = home.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(entries_under(home.store.path()), before);
    }
}

// Both commands take the source's plan only as the store reads it: whole, and of the install whose
// directory holds it. Anything else is refused naming the file and what is wrong with it, before a
// provider is chosen.
TEST(RestoreCommand, APlanThatIsNotAWholePlanOfItsInstallIsRefused) {
    testkit::Home home;
    const auto plan_at = [&](const std::string& install, const nlohmann::json& plan) {
        fs::create_directories(home.install_dir(install));
        std::ofstream(home.install_dir(install) / "plan.json") << plan.dump();
        return (home.install_dir(install) / "plan.json").string();
    };
    auto no_order = testkit::shape_b_plan("partial-0a0b0c");
    no_order.erase("teardown_order");
    auto bad_kind = testkit::shape_b_plan("kinded-0a0b0c");
    bad_kind["resources"][0]["kind"] = "no-such-kind";
    struct Case {
        const char* name;
        std::string install;
        std::string plan;
        std::string says;
    };
    const Case cases[] = {
        {"another install's plan", "copied-0a0b0c",
         plan_at("copied-0a0b0c", testkit::shape_b_plan("source-0a0b0c")),
         "the plan names install \"source-0a0b0c\" but lies in the directory of install "
         "\"copied-0a0b0c\"; it was not used and nothing was touched"},
        {"a plan without its teardown order", "partial-0a0b0c", plan_at("partial-0a0b0c", no_order),
         "teardown_order"},
        {"a plan naming a kind the engine does not know", "kinded-0a0b0c",
         plan_at("kinded-0a0b0c", bad_kind),
         "$.resources[0].kind: must be a kind the engine knows (\"no-such-kind\" is none"},
    };
    const auto before = entries_under(home.store.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<std::string>> commands = {
            {"backup", "--state", c.install},
            {"restore", "--from-state", c.install, "--name", "copy", "--point", "rp-1"},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0]);
            const auto r = home.run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.plan + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(entries_under(home.store.path()), before);
        }
    }
}

} // namespace
} // namespace dizazuzaviru::cli::restore_test
