// Commands this build does not carry yet: each is parsed in full, refuses with status 2 and
// leaves the store and the home directory exactly as they were. A row goes when its command is
// built.
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(fs::relative(e.path(), dir).string());
    }
    return out;
}

TEST(NotBuilt, EachCommandRefusesAndWritesNothing) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"tui", {"--offline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const TempDir home;
        const TempDir store;
        std::vector<std::string> args = {c.command};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_tool({.args = args,
                                 .env = {{"HOME", home.path().string()},
                                         {"DIZAZUZAVIRU_HOME", store.path().string()},
                                         {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                         {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                                         {"AWS_EC2_METADATA_DISABLED", "true"}},
                                 .input = "1\n"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dizazuzaviru: the " + c.command
                             + " command is not built yet in this DizazUZAviru; nothing was "
                               "read or changed\n");
        EXPECT_EQ(entries_under(store.path()), std::vector<std::string>{});
        EXPECT_EQ(entries_under(home.path()), std::vector<std::string>{});
    }
}

} // namespace
} // namespace dizazuzaviru::testkit
