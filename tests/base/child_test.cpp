/*
 * Runs real programs through run() and checks what comes back: an Outcome with both outputs and
 * the raw wait status, or a Failure naming the step that went wrong. Small helpers build the
 * Options for a limit or a time bound, and shell() hands a script to /bin/sh so that a test can
 * shape a child's behaviour in one line. The tests of bounds also follow processes the child
 * leaves behind, through ids the scripts write to a file. One test forks to get a terminal of its
 * own, and the last checks how a bound is parsed from settings.
 */
#include "base/child.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

    // In the script $$ is the shell's own id, so the direct child dies by the signal and the
    // status carries no exit code.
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
    // The tail may hold up to twice the limit, so the test fixes a range and the last line, not an
    // exact size. That line is 2999 padded with 95 zeros to 99 digits.
    EXPECT_GE(tail->out.size(), 1000u);
    EXPECT_LE(tail->out.size(), 2000u);
    EXPECT_TRUE(tail->out.ends_with(std::string(95, '0') + "2999\n"));
    EXPECT_TRUE(tail->err.ends_with(std::string(95, '0') + "2999\n"));
}

TEST(Child, RunsWithTheGivenEnvironmentAndFindsProgramsOnThePathOnlyWhenAsked) {
    Options only;
    only.environment = std::vector<std::string>{"ONLY=this", "PATH=/bin:/usr/bin"};
    // The given list replaces the inherited environment instead of adding to it: HOME is not in
    // it, so ${HOME-unset} falls back to the word unset.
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
    // A program that cannot be started is a Failure at the start step, not an Outcome whose exit
    // code the caller would have to interpret.
    EXPECT_EQ(unsearched.error().step, Failure::Step::start);
    EXPECT_FALSE(unsearched.error().reason.empty());

    const auto missing = run("/no/such/program", {"program"}, Options{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, Failure::Step::start);
}

Options bounded(std::chrono::milliseconds bound) {
    Options options;
    options.bound = bound;
    return options;
}

// The process ids a script wrote to the file, blank-separated.
std::vector<int> pids_in(const std::filesystem::path& file) {
    std::istringstream in(testkit::slurp(file));
    std::vector<int> out;
    // Extraction fails at the end of the file, or at text that is no number, and that ends the
    // loop. An empty file gives an empty list.
    for (int pid = 0; in >> pid;) {
        out.push_back(pid);
    }
    return out;
}

TEST(Child, ABoundEndsTheChildAndEveryProcessItStartedThatHoldsItsOutput) {
    const testkit::TempDir dir;
    const auto pids = (dir / "pids").string();
    struct Case {
        std::string name;
        std::string script;
    };
    // Each writes its own process id and its child's, then waits or leaves.
    const std::vector<Case> cases = {
        {"a child that never ends", "sleep 600 & echo $$ $! > '" + pids + "'; wait"},
        {"a child that ends, leaving a process that holds its output",
         "sleep 600 & echo $$ $! > '" + pids + "'; printf 'half a reply'; exit 0"},
        {"a child that closes its outputs and never ends",
         "exec >&- 2>&-; sleep 600 & echo $$ $! > '" + pids + "'; wait"},
        {"a child whose processes ignore SIGTERM",
         "trap '' TERM; sleep 600 & echo $$ $! > '" + pids + "'; wait"},
    };
    // The cases differ in what a plain wait would miss. In the second the direct child has exited
    // but sleep still holds the pipe; in the third both pipes are closed while the child lives on,
    // so end of output must not count as the end of the child. An ignored signal stays ignored
    // across exec, so in the fourth sleep ignores SIGTERM as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one file; removing it keeps a script that wrote nothing from passing on
        // the ids of the row before.
        std::filesystem::remove(pids);
        // The bound must leave the shell time to write both ids, and be far below the 600 seconds
        // of the sleep.
        const auto ran = shell(c.script, bounded(std::chrono::milliseconds{500}));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().step, Failure::Step::bound);
        const auto started = pids_in(pids);
        ASSERT_EQ(started.size(), 2u);
        // Each was ended: it is gone, or goes at once.
        for (const int pid : started) {
            EXPECT_TRUE(testkit::ends_within(pid, std::chrono::seconds{10})) << pid;
        }
    }
}

TEST(Child, ABoundedChildThatEndsInTimeIsReadToTheEndOfWhatItStarted) {
    // The process it left behind writes on after the child has gone, and is waited for.
    const auto ran =
        shell("(sleep 0.2; printf ' and late') & printf 'early'; printf 'e' >&2; exit 4",
              bounded(std::chrono::seconds{20}));
    ASSERT_TRUE(ran) << ran.error().reason;
    EXPECT_EQ(ran->out, "early and late");
    EXPECT_EQ(ran->err, "e");
    ASSERT_TRUE(WIFEXITED(ran->status));
    // The status is that of the direct child, although the output was read until the later writer
    // closed it.
    EXPECT_EQ(WEXITSTATUS(ran->status), 4);
    EXPECT_FALSE(ran->cut);
}

TEST(Child, AnOutputCutOffAtItsLimitStopsItsWriter) {
    // `yes` writes for ever: drained, it would run into the bound.
    Options options = bounded(std::chrono::seconds{20});
    options.limit = 1000;
    options.keep = Keep::cut_off;
    // At 1000 bytes the reading stops and the pipe is closed, so the next write of yes raises
    // SIGPIPE. The run therefore counts as an Outcome with cut set, not as a Failure.
    const auto ran = run("/usr/bin/yes", {"yes"}, options);
    ASSERT_TRUE(ran) << ran.error().reason;
    EXPECT_TRUE(ran->cut);
    EXPECT_EQ(ran->out.size(), 1000u);
    ASSERT_TRUE(WIFSIGNALED(ran->status));
    EXPECT_EQ(WTERMSIG(ran->status), SIGPIPE);

    // The same options leave a shorter output whole: cut tells that something was dropped, not
    // that a limit was set.
    const auto whole = shell("printf 'short'", options);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->cut);
    EXPECT_EQ(whole->out, "short");
}

// A bounded child runs in a group of its own; one that shares this process's input is lent the
// terminal, so that a prompt reads what is typed instead of being stopped by the terminal. The
// test process is forked into a session of its own whose controlling terminal is a
// pseudo-terminal, as a shell's foreground job has one.
TEST(Child, ABoundedChildThatSharesTheInputReadsTheTerminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied.
    // The terminal must be granted and unlocked before the child opens it.
    const std::string terminal = ::ptsname(master);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        ::close(master);
        ::setsid();
        // After setsid the process leads a session with no terminal, and opening this one without
        // O_NOCTTY makes it the controlling terminal.
        const int tty = ::open(terminal.c_str(), O_RDWR);
        if (tty < 0 || ::dup2(tty, STDIN_FILENO) < 0) {
            ::_exit(3);
        }
        // One byte tells the parent that the terminal is open on standard input, so the typed line
        // is not sent before then.
        std::ignore = ::write(report[1], "+", 1);
        Options options = bounded(std::chrono::seconds{5});
        options.input = Stream::shared;
        const auto ran =
            run("/bin/sh", {"sh", "-c", "read line && printf 'read %s' \"$line\""}, options);
        const std::string said = !ran                      ? "failed at the bound or earlier"
                                 : !WIFEXITED(ran->status) ? "ended by a signal"
                                                           : ran->out;
        // The outcome goes back as text because an assertion that failed in the forked process
        // would not reach the parent's test run. _exit then skips the exit handlers copied from
        // the parent.
        std::ignore = ::write(report[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    // If the child left early, this read returns 0 instead of 1, as the parent has already closed
    // its own writing end.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    std::string said;
    char buffer[256];
    // The report is complete when read returns 0, which needs the writing ends closed in both
    // processes.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0);
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    // The child is reaped before the master is closed, since closing the master hangs up the
    // terminal.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "read typed");
}

TEST(Child, TheHelperBoundIsAWholeNumberOfSecondsFromOneToAnHour) {
    struct Case {
        std::optional<std::string> value;
        std::optional<long> seconds;
    };
    // An unset and an empty setting both mean the default of 60. 1 and 3600 are the ends of the
    // range, and the last row is too large for a 64-bit number.
    const std::vector<Case> cases = {
        {std::nullopt, 60}, {"", 60},    {"1", 1},     {"+7", 7},
        {"3600", 3600},     {"0", {}},   {"3601", {}}, {"-1", {}},
        {" 5", {}},         {"2.5", {}}, {"ten", {}},  {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        std::map<std::string, std::string> vars;
        if (c.value) {
            vars[std::string(helper_bound_setting)] = *c.value;
        }
        const auto bound = helper_bound(env::from_map(vars));
        if (c.seconds) {
            ASSERT_TRUE(bound) << bound.error();
            EXPECT_EQ(bound->count(), *c.seconds);
        } else {
            ASSERT_FALSE(bound);
            // The value can be dereferenced here because the one row without a value expects 60
            // seconds and takes the other branch.
            EXPECT_EQ(bound.error(),
                      fmt::format("DIZAZUZAVIRU_CREDENTIAL_HELPER_WAIT_SECS \"{}\" is not a whole "
                                  "number of seconds from 1 to 3600; set it so, or unset it for "
                                  "the default of 60 s (no helper program was run)",
                                  *c.value));
        }
    }
}

} // namespace
} // namespace dizazuzaviru::child::child_test
