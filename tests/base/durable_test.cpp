/*
 * Checks on a real file system that replace_file() swaps a file's content by way of a temporary
 * name and a rename, and that make_directories() creates what is missing. After a replacement the
 * tests read the target back and list the directory, so a leftover temporary file shows up as an
 * extra name. Failures are told apart by step, and the old content must survive them.
 */
#include "base/durable.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dizazuzaviru::durable::durable_test {
namespace {

using testkit::slurp;
using testkit::TempDir;

// The order of a directory_iterator is unspecified, so the names are sorted to compare with a
// fixed list. Subdirectories are named but not entered.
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
    // The target need not exist beforehand, and an empty text still makes a file.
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
    // The system's error number is kept beside the step, so a caller can tell a missing directory
    // from other causes.
    EXPECT_EQ(written.error().error, ENOENT);
    EXPECT_EQ(slurp(target), "old");

    // A directory in the target's place: the rename fails and the temporary file goes.
    std::filesystem::create_directories(dir / "taken.json" / "x");
    // A file cannot be renamed over a directory. The text has been written by then, so the
    // temporary file has to be removed on this path too.
    written = replace_file(dir / "taken.json", dir / "taken.tmp", "new", 0644);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::rename);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"day.json", "taken.json"}));
}

TEST(ReplaceFile, NeverWritesThroughALinkOrFileAtTheTemporaryName) {
    TempDir dir;
    const auto victim = dir.write("victim/secret.txt", "the operator's own file");
    const auto target = dir.write("cache/2026-12-15.json", "old");
    // A link planted at the temporary name a shared directory makes predictable, and a file
    // another writer left at the same kind of name.
    std::filesystem::create_symlink(victim, dir / "cache/.2026-12-15.7.tmp");
    dir.write("cache/.other.tmp", "someone else's");
    // Opening the name in the ordinary way would follow the link and overwrite the victim. A name
    // already taken is left alone and another one is used.
    ASSERT_TRUE(replace_file(target, dir / "cache/.2026-12-15.7.tmp", "new", 0644));
    ASSERT_TRUE(replace_file(dir / "cache/other.json", dir / "cache/.other.tmp", "mine", 0644));
    EXPECT_EQ(slurp(victim), "the operator's own file");
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(dir / "cache/other.json"), "mine");
    // The other writer's file must be neither overwritten nor cleaned up, as it may still be in
    // use.
    EXPECT_EQ(slurp(dir / "cache/.other.tmp"), "someone else's");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "cache/.2026-12-15.7.tmp"));
    // Only what was planted stays beside the targets: the names used instead are gone.
    EXPECT_EQ(names_in(dir / "cache"), (std::vector<std::string>{".2026-12-15.7.tmp", ".other.tmp",
                                                                 "2026-12-15.json", "other.json"}));
}

TEST(MakeDirectories, MakesMissingOnesForTheOwnerOnlyAndLeavesStandingOnes) {
    TempDir dir;
    std::filesystem::create_directories(dir / "standing");
    std::filesystem::permissions(dir / "standing", std::filesystem::perms::owner_all
                                                       | std::filesystem::perms::group_read
                                                       | std::filesystem::perms::group_exec);
    // The result is an error code, which converts to false on success.
    EXPECT_FALSE(make_directories(dir / "standing/new/deeper"));
    using std::filesystem::perms;
    // The mask drops the file type and keeps the mode bits, so an unwanted group or other bit
    // fails the comparison.
    auto mode = [&](const char* sub) {
        return std::filesystem::status(dir / sub).permissions() & perms::all;
    };
    // The directory that stood already keeps its 0750, while both new levels get 0700.
    EXPECT_EQ(mode("standing"), perms::owner_all | perms::group_read | perms::group_exec);
    EXPECT_EQ(mode("standing/new"), perms::owner_all);
    EXPECT_EQ(mode("standing/new/deeper"), perms::owner_all);
    // Repeating the call is a success, not an error about an existing directory.
    EXPECT_FALSE(make_directories(dir / "standing/new/deeper"));
    dir.write("file", "x");
    EXPECT_EQ(make_directories(dir / "file/sub"), std::errc::not_a_directory);
    // A plain file is an error both in the middle of the path and at its end, so success means a
    // directory is there.
    EXPECT_EQ(make_directories(dir / "file"), std::errc::not_a_directory);
}

} // namespace
} // namespace dizazuzaviru::durable::durable_test
