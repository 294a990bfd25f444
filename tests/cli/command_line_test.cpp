/*
 * Checks how an argument list becomes a typed command, without running any command. Each test
 * hands its words to parsed, which builds an argv and calls parse, then uses command_of to take
 * the expected alternative out of the resulting variant and compares its fields. Both helpers
 * record a failure and fall back to a default-constructed value, so a bad parse shows up as failed
 * expectations and the test carries on.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::cli::command_line_test {
namespace {

Cli parsed(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting later could move the
    // strings and leave argv dangling. With {"plan"}, argc is 2.
    args.insert(args.begin(), "dizazuzaviru");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    auto cli = parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(cli.has_value());
    return cli ? *cli : Cli{};
}

template <typename T> T command_of(const Cli& cli) {
    EXPECT_TRUE(cli.command && std::holds_alternative<T>(*cli.command));
    // Testing the alternative again keeps std::get from throwing on a mismatch; T must therefore
    // be default-constructible.
    return cli.command && std::holds_alternative<T>(*cli.command) ? std::get<T>(*cli.command) : T{};
}

TEST(CommandLine, KeepsOverridesInTheOrderGiven) {
    // Covers both the separate and the joined form; in "--override=b=2" only the first equals sign
    // ends the option name, so the value is "b=2".
    EXPECT_EQ(command_of<command::Plan>(parsed({"plan", "--override", "a=1", "--override=b=2"}))
                  .overrides,
              (std::vector<std::string>{"a=1", "b=2"}));
    const auto plan = command_of<command::Plan>(parsed({"plan"}));
    EXPECT_TRUE(plan.overrides.empty());
    EXPECT_FALSE(plan.needs.has_value()) << "plan may go without NEEDS; the command decides";
    EXPECT_EQ(plan.name, "zizizoz");
}

TEST(CommandLine, FillsDefaultsAndLeavesOptionalsAbsent) {
    EXPECT_EQ(command_of<command::Tui>(parsed({"tui"})).name, "zizizoz");
    EXPECT_EQ(command_of<command::Tui>(parsed({"tui", "--name=web"})).name, "web");
    EXPECT_EQ(command_of<command::Requests>(parsed({"requests", "i"})).written_bytes, 0U);
    EXPECT_EQ(command_of<command::Requests>(parsed({"requests", "i", "--written-bytes", "+5"}))
                  .written_bytes,
              5U);
    // This is 2^64 - 1, the largest 64-bit unsigned value, so a parse through a signed or narrower
    // type would fail here.
    EXPECT_EQ(command_of<command::Requests>(
                  parsed({"requests", "i", "--written-bytes", "18446744073709551615"}))
                  .written_bytes,
              18446744073709551615ULL);
    const auto apply = command_of<command::Apply>(parsed({"apply"}));
    EXPECT_FALSE(apply.plan || apply.resume || apply.answers || apply.tape.replay);
    const auto upgrade = command_of<command::Upgrade>(
        parsed({"upgrade", "--state", "s", "--to", "v", "--dry-run", "--yes"}));
    EXPECT_TRUE(upgrade.dry_run && upgrade.yes) << "the combination is the command's to judge";
}

TEST(CommandLine, TopLevelJsonIsNotTheCommandsJson) {
    // Position decides which field is set: before the subcommand it is cli.json, after it the
    // command's own.
    const auto cli = parsed({"--json", "advise", "needs.json"});
    EXPECT_TRUE(cli.json);
    EXPECT_FALSE(command_of<command::Advise>(cli).json);
    EXPECT_TRUE(command_of<command::Advise>(parsed({"advise", "needs.json", "--json"})).json);
}

TEST(CommandLine, ReadsTheReleaseOptionUnderBothSpellings) {
    for (const char* name : {"--zizizoz-version", "--quorvdb-version"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(command_of<command::Advise>(parsed({"advise", "n.json", name, "1.5.7.19"}))
                      .zizizoz_version,
                  "1.5.7.19");
        EXPECT_EQ(command_of<command::Restore>(
                      parsed({"restore", "--from-state", "s", "--name", "n", name, "1.5.7.18"}))
                      .zizizoz_version,
                  "1.5.7.18");
    }
}

TEST(CommandLine, ReadsTapeFlagsAndPaths) {
    const auto t = command_of<command::Teardown>(parsed(
        {"teardown", "zizizoz-ab12cd", "--replay", "a.json", "--record", "b.json", "--keep-data"}));
    EXPECT_EQ(t.target, "zizizoz-ab12cd");
    EXPECT_EQ(t.tape.replay, Path("a.json"));
    EXPECT_EQ(t.tape.record, Path("b.json"));
    EXPECT_TRUE(t.keep_data);
    EXPECT_FALSE(t.leave_foreign);
}

} // namespace
} // namespace dizazuzaviru::cli::command_line_test
