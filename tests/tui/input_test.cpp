// The walk-through's line input, over in-memory streams: what each reader takes, what it answers
// a wrong line with, and what it stores.
#include "tui/tui.hpp"

#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace dizazuzaviru::tui::input_test {
namespace {

constexpr std::string_view ended = "the input ended before the last screen";
constexpr std::string_view not_a_number =
    "That is not a number. Type a number, or press Enter to skip.\n";
constexpr std::string_view not_yes_no = "Type yes or no, or press Enter for the default.\n";

// The answer a reader gave; a failure fails the test.
template <typename T> std::optional<T> read(const std::expected<std::optional<T>, Failure>& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
}

struct Streams {
    std::istringstream in;
    std::ostringstream out;
    Io io;

    explicit Streams(std::string input) : in(std::move(input)), io(in, out) {}
};

TEST(LineInput, TrimsEachLineAndEndsWhereTheInputEnds) {
    Streams s("  42 \r\n\n\t\u00a0x y\u3000\n7");
    EXPECT_EQ(s.io.line(), "42");
    EXPECT_EQ(s.io.line(), "");
    EXPECT_EQ(s.io.line(), "x y");
    // A last line without a line feed is still a line.
    EXPECT_EQ(s.io.line(), "7");
    EXPECT_EQ(s.io.line(), std::unexpected(Failure(ended)));
    EXPECT_EQ(s.io.line(), std::unexpected(Failure(ended)));
    EXPECT_EQ(s.out.str(), "");
}

TEST(LineInput, RefusesALineThatIsNotUtf8) {
    Streams s("ok\n\xff\xfe\n");
    EXPECT_EQ(s.io.line(), "ok");
    const auto bad = s.io.line();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "standard input holds a line that is not UTF-8");
}

// A line past the bound is refused as soon as the bound is passed: the rest of it stays unread,
// and a line of exactly the bound is still an answer.
TEST(LineInput, RefusesALineLongerThanTheBoundWithoutReadingTheRest) {
    const std::string longest(max_answer_bytes, '7');
    Streams s(longest + "\n" + std::string(max_answer_bytes, 'x') + "yz\n");
    EXPECT_EQ(s.io.line(), longest);
    const auto refused = s.io.line();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "standard input holds a line longer than 4096 bytes; nothing "
                               "more was read (an answer is one short line)");
    // Only the first byte past the bound was taken.
    std::string rest;
    std::getline(s.in, rest);
    EXPECT_EQ(rest, "z");
}

// A stream whose reads fail: the failure is the walk's, never the end of the input.
class Broken final : public std::streambuf {
protected:
    int_type underflow() override { throw std::system_error(EIO, std::generic_category()); }
};

TEST(LineInput, AReadErrorIsNotTheEndOfTheInput) {
    Broken broken;
    std::istream in(&broken);
    std::ostringstream out;
    Io io(in, out);
    EXPECT_EQ(io.line(), std::unexpected(Failure("standard input could not be read: "
                                                 "Input/output error")));

    // A descriptor that names a directory: its read fails, and says so.
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    DescriptorInput directory(fd);
    std::istream from_directory(&directory);
    Io dir_io(from_directory, out);
    EXPECT_EQ(dir_io.line(),
              std::unexpected(Failure("standard input could not be read: Is a directory")));
    ::close(fd);

    // A descriptor at its end is the end of the input.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "5\n", 2), 2);
    ::close(fds[1]);
    DescriptorInput piped(fds[0]);
    std::istream from_pipe(&piped);
    Io pipe_io(from_pipe, out);
    EXPECT_EQ(pipe_io.line(), "5");
    EXPECT_EQ(pipe_io.line(), std::unexpected(Failure(ended)));
    ::close(fds[0]);
}

TEST(LineInput, SayWritesEverythingAndReportsAStreamThatCannotBeWritten) {
    Streams s("");
    EXPECT_TRUE(s.io.say("Which line? "));
    // A control sequence from a document never reaches the terminal as such.
    EXPECT_TRUE(s.io.say("a\x1b[2Jb\tc\n"));
    EXPECT_EQ(s.out.str(), "Which line? a\\u{1b}[2Jb\tc\n");

    std::istringstream in;
    std::ostream broken(nullptr);
    Io io(in, broken);
    EXPECT_EQ(io.say("x"), std::unexpected(Failure("standard output could not be written")));
}

TEST(NumberReader, TakesPlainDecimalsAndAsksAgainForAnythingElse) {
    struct Case {
        std::string line;
        // The number, or none when the line is refused and the next line (Enter) is read.
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"1e3", 1000}, {".5", 0.5},      {"5.", 5},      {"+3", 3},      {"-0", 0},
        {"2.7", 2.7},  {"0", 0},         {"1E-2", 0.01}, {"007", 7},     {"1e-400", 0},
        {"-1", {}},    {"1,5", {}},      {"1 000", {}},  {"0x10", {}},   {"inf", {}},
        {"NaN", {}},   {"infinity", {}}, {"1e400", {}},  {"-1e400", {}}, {".", {}},
        {"e5", {}},    {"1e", {}},       {"1e+", {}},    {"--1", {}},    {"1.2.3", {}},
        {"one", {}},   {"\u0661", {}},   {"1_000", {}},  {"+", {}},      {"5 %", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Streams s(c.line + "\n\n");
        const auto got = number(s.io);
        ASSERT_TRUE(got) << got.error();
        if (c.value) {
            ASSERT_TRUE(*got);
            EXPECT_EQ(**got, *c.value);
            EXPECT_FALSE(std::signbit(**got)) << "minus zero is zero";
            EXPECT_EQ(s.out.str(), "");
        } else {
            // Refused once, then the empty line skips.
            EXPECT_EQ(*got, std::nullopt);
            EXPECT_EQ(s.out.str(), not_a_number);
        }
    }
}

TEST(NumberReader, AsksAsOftenAsNeededAndPassesTheEndOfInputOn) {
    Streams s("x\ny\n  12  \n");
    EXPECT_EQ(read(number(s.io)), std::optional<double>(12));
    EXPECT_EQ(s.out.str(), std::string(not_a_number) + std::string(not_a_number));

    Streams empty("\n");
    EXPECT_EQ(read(number(empty.io)), std::optional<double>{});
    Streams gone("abc\n");
    EXPECT_EQ(number(gone.io), std::unexpected(Failure(ended)));
    EXPECT_EQ(gone.out.str(), not_a_number);
}

// The size keys take what the needs schema takes: a count of tenants or busy people is at least
// 1 once stored as its whole part; the figures, whose least is 0, take every number.
TEST(SizeReader, RefusesWhatTheNeedsSchemaRefusesAndAsksAgain) {
    const std::string at_least_one = "Type a number of at least 1, or press Enter to skip.\n";
    struct Case {
        std::string_view key;
        std::string line;
        // The number, or none when the line is refused and the next line (Enter) is read.
        std::optional<double> value;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"tenants", "0", {}, at_least_one},
        {"tenants", "0.9", {}, at_least_one},
        {"tenants", "-0", {}, at_least_one},
        {"tenants", "1", 1, ""},
        {"tenants", "2.7", 2.7, ""},
        {"concurrent_users", "0", {}, at_least_one},
        {"concurrent_users", "1e3", 1000, ""},
        {"data_gb", "0", 0, ""},
        {"hours_active_per_day", "0", 0, ""},
        {"query_rate", "0.5", 0.5, ""},
        {"tenants", "x", {}, std::string(not_a_number)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.line);
        Streams s(c.line + "\n\n");
        const auto got = size_number(s.io, c.key);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.value);
        EXPECT_EQ(s.out.str(), c.said);
    }
    EXPECT_EQ(size_bound("tenants").value_or(SizeBound{}).least, 1);
    EXPECT_TRUE(size_bound("tenants").value_or(SizeBound{}).whole);
    EXPECT_FALSE(size_bound("data_gb").value_or(SizeBound{.whole = true}).whole);
    EXPECT_FALSE(size_bound("backups"));
}

TEST(YesNoReader, TakesYesAndNoInAnyCase) {
    struct Case {
        std::string line;
        std::optional<bool> value;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"YES", true, false}, {"Y", true, false}, {"y", true, false},  {"No", false, false},
        {"n", false, false},  {"", {}, false},    {"yeah", {}, true},  {"0", {}, true},
        {"true", {}, true},   {"oui", {}, true},  {"y e s", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Streams s(c.line + "\n\n");
        EXPECT_EQ(read(yes_no(s.io)), c.value);
        EXPECT_EQ(s.out.str(), c.refused ? std::string(not_yes_no) : "");
    }
    Streams gone("maybe");
    EXPECT_EQ(yes_no(gone.io), std::unexpected(Failure(ended)));
}

TEST(TextReader, KeepsTheCaseAndSkipsOnEnter) {
    Streams s("  Erp.Example.COM \n\n");
    EXPECT_EQ(read(text_answer(s.io)), std::optional<std::string>("Erp.Example.COM"));
    EXPECT_EQ(read(text_answer(s.io)), std::optional<std::string>{});
    EXPECT_EQ(text_answer(s.io), std::unexpected(Failure(ended)));
}

TEST(NeedsSetters, StoreByKeyAndLeaveUnknownKeysAlone) {
    needs::Needs n;
    set_number(n, "tenants", 2.9);
    EXPECT_EQ(n.tenants, 2u);
    set_number(n, "tenants", 1e30);
    EXPECT_EQ(n.tenants, UINT64_MAX);
    set_number(n, "tenants", 18446744073709551616.0);
    EXPECT_EQ(n.tenants, UINT64_MAX);
    set_number(n, "concurrent_users", -3);
    EXPECT_EQ(n.concurrent_users, 0u);
    set_number(n, "concurrent_users", 0.99);
    EXPECT_EQ(n.concurrent_users, 0u);
    set_number(n, "data_gb", 12.5);
    set_number(n, "growth_gb_per_month", 0.25);
    set_number(n, "query_rate", 40);
    set_number(n, "hours_active_per_day", 7.5);
    EXPECT_EQ(n.data_gb, 12.5);
    EXPECT_EQ(n.growth_gb_per_month, 0.25);
    EXPECT_EQ(n.query_rate, 40);
    EXPECT_EQ(n.hours_active_per_day, 7.5);
    set_number(n, "tenants", std::nullopt);
    EXPECT_EQ(n.tenants, std::nullopt);

    set_switch(n, "backups", true);
    set_switch(n, "ha", false);
    set_switch(n, "private_networking", true);
    set_switch(n, "sso", true);
    set_switch(n, "evaluation", false);
    EXPECT_EQ(n.backups, true);
    EXPECT_EQ(n.ha, false);
    EXPECT_EQ(n.private_networking, true);
    EXPECT_EQ(n.sso, true);
    EXPECT_EQ(n.evaluation, false);
    set_switch(n, "ha", std::nullopt);
    EXPECT_EQ(n.ha, std::nullopt);

    // Keys are exact; a switch is no number and a number no switch.
    const needs::Needs before = n;
    set_switch(n, "HA", true);
    set_switch(n, "backup", false);
    set_switch(n, "tenants", true);
    set_number(n, "Tenants", 5);
    set_number(n, "backups", 1);
    set_number(n, "tenancies", 3);
    EXPECT_EQ(n, before);
}

} // namespace
} // namespace dizazuzaviru::tui::input_test
