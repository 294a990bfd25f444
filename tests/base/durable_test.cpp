#include "base/durable.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dizazuzaviru::durable {
namespace {

using testkit::slurp;
using testkit::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, PutsTheWholeTextInPlaceAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto target = dir.write("state.json", "old content, longer than the new one");
    const auto written = replace_file(target, dir / "state.tmp.1", "new", 0644);
    ASSERT_TRUE(written);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    ASSERT_TRUE(replace_file(dir / "fresh.json", dir / ".fresh.tmp", "", 0644));
    EXPECT_TRUE(std::filesystem::exists(dir / "fresh.json"));
}

TEST(ReplaceFile, AFailedStepIsNamedAndTheTargetKeepsItsContent) {
    TempDir dir;
    const auto target = dir.write("day.json", "old");
    // No directory for the temporary file: nothing can be opened.
    auto written = replace_file(target, dir / "missing" / "day.tmp", "new", 0644);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::open);
    EXPECT_EQ(written.error().error, ENOENT);
    EXPECT_EQ(slurp(target), "old");

    // A directory in the target's place: the rename fails and the temporary file goes.
    std::filesystem::create_directories(dir / "taken.json" / "x");
    written = replace_file(dir / "taken.json", dir / "taken.tmp", "new", 0644);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::rename);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.json", "taken.json"}));
}

} // namespace
} // namespace dizazuzaviru::durable
