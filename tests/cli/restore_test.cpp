// The backup and restore commands' own refusals through the built binary, each before any
// provider is chosen: nothing is read from a cloud and nothing is written to the store.
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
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

} // namespace
} // namespace dizazuzaviru::cli::restore_test
