// A needs file with a key the tool does not read (a misspelt "tenants", a note of the
// operator's): every command that reads a needs file still reads it, and says on standard error
// which keys it did not read, each with the nearest needs/v1 key.
#include "cli/example_home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::needs_keys_test {
namespace {

using nlohmann::json;

// Every command that reads a needs file, on the AWS example with `changes` laid over it (a
// null value removes a key), offline where it prices.
std::vector<std::pair<std::string, Outcome>> runs(const json& changes) {
    const ExampleHome home;
    const std::string needs = home.needs("aws", changes);
    std::vector<std::pair<std::string, Outcome>> out;
    out.emplace_back("validate", home.h.run({"validate", needs}));
    out.emplace_back("advise", home.offline("advise", needs, {"--json"}));
    out.emplace_back("plan", home.offline("plan", needs, {"--shape", "a", "--json"}));
    return out;
}

// The note lines of one run's standard error, without the plan's quota line.
std::string notes_in(const std::string& err) {
    std::string out;
    std::size_t from = 0;
    while (from < err.size()) {
        const auto end = err.find('\n', from);
        const std::string line = err.substr(from, end - from + 1);
        if (line.starts_with("note: ")) {
            out += line;
        }
        from = end == std::string::npos ? err.size() : end + 1;
    }
    return out;
}

TEST(NeedsKeys, AKeyNotReadIsNamedWithTheNearestKnownKey) {
    struct Case {
        std::string name;
        json changes;
        // The notes, "{}" standing for the needs file as the commands show it.
        std::vector<std::string> notes;
        // The tenant count the advice then sizes for: the misspelt key is not read.
        std::uint64_t tenants;
    };
    const std::vector<Case> cases = {
        {"misspelt tenants",
         {{"tenants", nullptr}, {"tenant", 4}},
         {"note: {}: key \"tenant\" is not a needs/v1 key and was not read (the nearest "
          "needs/v1 key is \"tenants\")\n"},
         1},
        {"two letters swapped and a note of the operator's",
         {{"bakcups", false}, {"notes", "for the ERP"}},
         {"note: {}: key \"bakcups\" is not a needs/v1 key and was not read (the nearest "
          "needs/v1 key is \"backups\")\n",
          "note: {}: key \"notes\" is not a needs/v1 key and was not read (the nearest needs/v1 "
          "key is \"schema\")\n"},
         4},
        {"every key known", json::object(), {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file lies in the home, so the commands show it as "~/needs.json".
        std::string notes;
        for (const auto& line : c.notes) {
            const auto at = line.find("{}");
            notes += line.substr(0, at) + "~/needs.json" + line.substr(at + 2);
        }
        for (const auto& [command, r] : runs(c.changes)) {
            SCOPED_TRACE(command);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(notes_in(r.err), notes);
            if (command == "validate") {
                EXPECT_EQ(r.out, "needs/v1: valid\n");
                continue;
            }
            EXPECT_EQ(json::parse(r.out)["needs_resolved"]["tenants"]["value"], c.tenants);
        }
    }
}

// A file of many stray keys gets ten lines and a count, not a line for each.
TEST(NeedsKeys, ManyStrayKeysAreCountedAfterTheFirstTen) {
    json changes = json::object();
    for (int i = 0; i < 25; ++i) {
        changes[fmt::format("x{:02}", i)] = i;
    }
    const ExampleHome home;
    const auto r = home.h.run({"validate", home.needs("aws", changes)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string notes = notes_in(r.err);
    EXPECT_NE(notes.find("key \"x09\" is not a needs/v1 key"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("key \"x10\""), std::string::npos) << notes;
    EXPECT_TRUE(notes.ends_with(
        "note: ~/needs.json: 15 more keys that are not needs/v1 keys were not read\n"))
        << notes;
}

} // namespace
} // namespace dizazuzaviru::testkit::needs_keys_test
