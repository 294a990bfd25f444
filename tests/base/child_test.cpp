#include "base/child.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace dizazuzaviru::child::child_test {
namespace {

std::expected<Outcome, Failure> shell(const std::string& script, Options options = {}) {
    return run("/bin/sh", {"sh", "-c", script}, options);
}

Options keeping(std::size_t limit, Keep keep) {
    Options options;
    options.limit = limit;
    options.keep = keep;
    return options;
}

TEST(Child, CapturesBothOutputsAndTheWaitStatus) {
    const auto ran = shell("printf 'to out'; printf 'to err' >&2; read line; exit 3");
    ASSERT_TRUE(ran) << ran.error().reason;
    EXPECT_EQ(ran->out, "to out");
    EXPECT_EQ(ran->err, "to err");
    ASSERT_TRUE(WIFEXITED(ran->status));
    EXPECT_EQ(WEXITSTATUS(ran->status), 3); // standard input is empty, so `read` gave up

    const auto killed = shell("kill -TERM $$");
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(killed->status));
    EXPECT_EQ(WTERMSIG(killed->status), SIGTERM);
}

TEST(Child, KeepsTheHeadOrTheTailOfALongOutput) {
    // 300 000 bytes on each stream, more than a pipe holds: the child must never block.
    const std::string script = "i=0; while [ $i -lt 3000 ]; do printf '%099d\\n' $i; "
                               "printf '%099d\\n' $i >&2; i=$((i+1)); done";
    const auto head = shell(script, keeping(1000, Keep::head));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->out.size(), 1000u);
    EXPECT_TRUE(head->out.starts_with(std::string(99, '0') + "\n"));
    EXPECT_EQ(head->err.size(), 1000u);

    const auto tail = shell(script, keeping(1000, Keep::tail));
    ASSERT_TRUE(tail);
    EXPECT_GE(tail->out.size(), 1000u);
    EXPECT_LE(tail->out.size(), 2000u);
    EXPECT_TRUE(tail->out.ends_with(std::string(95, '0') + "2999\n"));
    EXPECT_TRUE(tail->err.ends_with(std::string(95, '0') + "2999\n"));
}

TEST(Child, RunsWithTheGivenEnvironmentAndFindsProgramsOnThePathOnlyWhenAsked) {
    Options only;
    only.environment = std::vector<std::string>{"ONLY=this", "PATH=/bin:/usr/bin"};
    const auto given = shell("printf '%s|%s' \"$ONLY\" \"${HOME-unset}\"", only);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->out, "this|unset");

    Options searching;
    searching.search_path = true;
    const auto searched = run("sh", {"sh", "-c", "exit 0"}, searching);
    ASSERT_TRUE(searched) << searched.error().reason;
    EXPECT_EQ(searched->status, 0);

    const auto unsearched = run("sh", {"sh", "-c", "exit 0"}, Options{});
    ASSERT_FALSE(unsearched);
    EXPECT_EQ(unsearched.error().step, Failure::Step::start);
    EXPECT_FALSE(unsearched.error().reason.empty());

    const auto missing = run("/no/such/program", {"program"}, Options{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, Failure::Step::start);
}

} // namespace
} // namespace dizazuzaviru::child::child_test
