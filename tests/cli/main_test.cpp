// The entry point as an operator meets it: arguments in, output, errors and exit status out.
#include "support/keys.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::testkit::main_test {
namespace {

// The whole of standard error for a run that names no command. The cases compare it by equality,
// trailing newline included, so a change of wording in the tool has to be made here too.
const std::string hint = "dizazuzaviru: no command; try `dizazuzaviru tui` or `dizazuzaviru "
                         "advise <needs.json> --json`\n";

TEST(EntryPoint, AnswersWithoutACommand) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // `--json` on its own changes nothing: the answer is still the plain hint on standard error,
    // with standard output left empty rather than holding a JSON error.
    const std::vector<Case> cases = {
        {{}, "", hint, 2},
        {{"--json"}, "", hint, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run_tool({.args = c.args});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Status 0 and an empty standard error show that `advise missing.json` was parsed but not run, and
// `supported` would have added its release list to the output.
TEST(EntryPoint, VersionWinsOverTheCommandWithoutRunningIt) {
    // `regex_match` must cover the whole output, so one extra line or a missing newline fails. The
    // release number is written out here, in the JSON pattern of the next test and in the
    // `supported` document's check, and the three change together.
    const std::regex line(R"(DizazUZAviru 1\.0\.4 \([0-9a-f]{12}\)\n)");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-V"}, {"--version"}, {"-V", "advise", "missing.json"}, {"--version", "supported"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_tool({.args = args});
        EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(EntryPoint, VersionAsJsonIsTwoSortedMembers) {
    const auto r = run_tool({.args = {"-V", "--json"}});
    ASSERT_EQ(r.status, 0);
    // Matched as text because parsing would lose what is being fixed: the two-space indent,
    // `build_sha` ahead of `version`, and the closing newline.
    const std::regex doc(
        "\\{\n  \"build_sha\": \"[0-9a-f]{12}\",\n  \"version\": \"1\\.0\\.4\"\n\\}\n");
    EXPECT_TRUE(std::regex_match(r.out, doc)) << r.out;
    // A second run in the plain form ties the two outputs together: the twelve digits from the
    // JSON must be the ones shown in parentheses.
    const auto plain = run_tool({.args = {"-V"}});
    const auto sha = nlohmann::json::parse(r.out)["build_sha"].get<std::string>();
    EXPECT_NE(plain.out.find("(" + sha + ")"), std::string::npos);
}

TEST(EntryPoint, UsageErrorsExitTwoBeforeAnyCommandRuns) {
    // The files and ids named here need not exist, since parsing fails before anything is opened.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold; "1e3" is a
    // number but not plain digits; "\xc3" opens a two-byte UTF-8 sequence that never gets its
    // second byte.
    const std::vector<std::vector<std::string>> cases = {
        {"advise", "needs.json", "-V"},   // the version flag is top-level only
        {"-V", "advise"},                 // a required argument is checked even under -V
        {"frobnicate"},                   // unknown command
        {"advise"},                       // missing NEEDS
        {"teardown"},                     // missing TARGET
        {"census"},                       // missing INSTALL_ID
        {"validate"},                     // missing DOCUMENT
        {"upgrade", "--state", "x"},      // missing --to
        {"upgrade", "--to", "1.5.7.20"},  // missing --state
        {"backup"},                       // missing --state
        {"restore", "--from-state", "x"}, // missing --name
        {"restore", "--name", "n"},       // missing --from-state
        {"requests", "id", "--written-bytes", "-5"},
        {"requests", "id", "--written-bytes", "1e3"},
        {"requests", "id", "--written-bytes", "18446744073709551616"},
        {"requests", "id", "--written-bytes"},          // a value is missing
        {"validate", "doc.json", "--replay", "t.json"}, // an option of another command
        {"supported", "--offline"},
        {"census", "\xff"}, // a text value that is not UTF-8
        {"advise", "n.json", "--zizizoz-version", "\xc3"},
        {"advise", "n.json", "--bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_tool({.args = args});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
        // Status 2 alone can't tell the two kinds of failure apart, as a run without a command
        // also ends with 2. The program's name and a colon open the tool's own messages, so their
        // absence shows that the parser refused the arguments.
        EXPECT_EQ(r.err.find("dizazuzaviru: "), std::string::npos)
            << "usage errors are the parser's own, not a command's";
    }
}

// A reader that went away (`| head`) never kills the process: the failed write ends the
// command with status 2 and a line on standard error, whatever the command was printing.
TEST(EntryPoint, AClosedStandardOutputIsAnErrorNotASignal) {
    const TempDir dir;
    // The document has to be one that `validate` accepts, so that the closed output is the only
    // thing left to fail.
    const auto needs =
        dir.write("needs.json", R"({"schema": "needs/v1", "cloud": "aws", "region": "x"})");
    // Version and help texts are included beside command output, in text and in JSON where both
    // exist, so that no way of printing skips the check of the write.
    const std::vector<std::vector<std::string>> cases = {
        {"supported"},
        {"supported", "--json"},
        {"-V"},
        {"-V", "--json"},
        {"--help"},
        {"advise", "--help"},
        {"validate", needs.string()},
        {"validate", needs.string(), "--json"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_tool({.args = args, .out_closed = true});
        EXPECT_EQ(r.status, 2);
        // A process killed by SIGPIPE would leave standard error empty, so this exact line also
        // proves that it lived to report the failure.
        EXPECT_EQ(r.err, "dizazuzaviru: standard output could not be written\n");
    }
}

// A flag takes no value: no spelling turns one off, and one given a value is a usage error.
TEST(EntryPoint, AFlagGivenAValueIsAUsageError) {
    // Each case supplies the required arguments of its command, which leaves the flag's value as
    // the only mistake.
    const std::vector<std::vector<std::string>> cases = {
        {"-V", "--json=false"},
        {"--version=0"},
        {"supported", "--json=false"},
        {"supported", "--json=0"},
        {"advise", "needs.json", "--offline=0"},
        {"advise", "needs.json", "--offline=false"},
        {"advise", "needs.json", "--refresh-prices=no"},
        {"teardown", "zizizoz-ab12cd", "--keep-data=false"},
        {"upgrade", "--state", "s", "--to", "1.5.7.20", "--yes=0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_tool({.args = args});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Status 2 would fit any usage error; this phrase pins the refusal to the value given to
        // the flag.
        EXPECT_NE(r.err.find("flag override"), std::string::npos) << r.err;
    }
}

// Help comes before the check for required arguments: `advise --help` succeeds without NEEDS,
// while `-V advise` is a usage error.
TEST(EntryPoint, HelpExitsZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"advise", "--help"}, {"restore", "-h"}, {"apply", "--help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = run_tool({.args = args});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage"), std::string::npos);
    }
}

TEST(EntryPoint, HelpListsCommandsAndOptionsInDeclaredOrder) {
    const auto top = run_tool({.args = {"--help"}}).out;
    // Each search starts just past the previous match, so a command listed too early is not found
    // again and the assertion names it. The newline, two spaces and trailing space keep a mention
    // inside a sentence from counting as an entry.
    std::size_t at = 0;
    for (const char* name : {"advise", "tui", "plan", "apply", "teardown", "census", "validate",
                             "supported", "requests", "destroy", "upgrade", "backup", "restore"}) {
        const auto found = top.find(std::string("\n  ") + name + " ", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 1;
    }
    const auto census = run_tool({.args = {"census", "--help"}}).out;
    // These are the first mentions in the help, so a description above the options that names one
    // of them would shift the comparison.
    const auto answers = census.find("--answers");
    const auto replay = census.find("--replay");
    const auto record = census.find("--record");
    const auto json = census.find("--json");
    EXPECT_LT(answers, replay);
    EXPECT_LT(replay, record);
    EXPECT_LT(record, json);
    // The release option is shown under its own name; the older spelling is accepted, unshown.
    const auto advise = run_tool({.args = {"advise", "--help"}}).out;
    EXPECT_NE(advise.find("--zizizoz-version VERSION"), std::string::npos);
    EXPECT_EQ(advise.find("quorvdb"), std::string::npos);
    // apply's long description follows its options.
    const auto apply = run_tool({.args = {"apply", "--help"}}).out;
    EXPECT_NE(apply.find("Two different \"not installable\" answers"), std::string::npos);
}

TEST(Supported, PrintsTheFiveReleasesNewestFirst) {
    const auto r = run_tool({.args = {"supported"}});
    EXPECT_EQ(r.status, 0);
    // The order is part of the output. A new release changes this text, the JSON list in the next
    // test and the artifact count there.
    EXPECT_EQ(r.out, "1.5.7.20\n1.5.7.19\n1.5.7.18\n1.5.7.17\n1.5.7.16\n");
    EXPECT_EQ(r.err, "");
}

TEST(Supported, JsonIsOneCompactSortedLine) {
    const auto r = run_tool({.args = {"supported", "--json"}});
    ASSERT_EQ(r.status, 0);
    // Stops the test here on empty output, because `back()` on an empty string is undefined.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline found is also the last character, so there is exactly one.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact";
    // `rfind` from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("{\"artifacts\":[", 0), 0U);
    // The closing brace and newline in the pattern make this the last member, as sorted keys
    // require.
    EXPECT_NE(r.out.find("\"supported_zizizoz\":[\"1.5.7.20\",\"1.5.7.19\",\"1.5.7.18\","
                         "\"1.5.7.17\",\"1.5.7.16\"]}\n"),
              std::string::npos);
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema"], "supported/v1");
    EXPECT_EQ(doc["dizazuzaviru"], "1.0.4");
    // Whole objects are compared, so the default must agree with the first artifact in hash and
    // address as well as version.
    EXPECT_EQ(doc["default"], doc["artifacts"][0]);
    ASSERT_EQ(doc["artifacts"].size(), 5U);
    for (const auto& a : doc["artifacts"]) {
        const auto v = a["version"].get<std::string>();
        EXPECT_TRUE(
            std::regex_match(a["artifact_sha256"].get<std::string>(), std::regex("[0-9a-f]{64}")));
        const std::string tail = "/linux/v" + v + "/zizizoz-" + v + "-linux-x86_64.tar.zst";
        const auto url = a["artifact_url"].get<std::string>();
        EXPECT_EQ(url.rfind("https://", 0), 0U);
        EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
    }
}

// The documents the entry point prints carry exactly the keys of their tables.
TEST(EntryPoint, PrintedDocumentsCarryTheKeysOfTheirTables) {
    using nlohmann::json;
    // One key set serves both the default and every listed artifact, so a key added to the
    // artifact object is added here once.
    const Keys artifact = {"artifact_sha256", "artifact_url", "version"};
    const auto supported = run_tool({.args = {"supported", "--json"}});
    ASSERT_EQ(supported.status, 0);
    const auto doc = json::parse(supported.out);
    EXPECT_EQ(keys_of(doc),
              (Keys{"artifacts", "default", "dizazuzaviru", "schema", "supported_zizizoz"}));
    EXPECT_EQ(keys_of(doc["default"]), artifact);
    for (const auto& a : doc["artifacts"]) {
        EXPECT_EQ(keys_of(a), artifact);
    }

    const auto version = run_tool({.args = {"-V", "--json"}});
    ASSERT_EQ(version.status, 0);
    EXPECT_EQ(keys_of(json::parse(version.out)), (Keys{"build_sha", "version"}));

    const TempDir dir;
    // Only schema, cloud and region are given, and "x" is no real region, yet `validate` accepts
    // it with status 0.
    const auto needs =
        dir.write("needs.json", R"({"schema": "needs/v1", "cloud": "aws", "region": "x"})");
    const auto valid = run_tool({.args = {"validate", needs.string(), "--json"}});
    ASSERT_EQ(valid.status, 0);
    EXPECT_EQ(keys_of(json::parse(valid.out)), (Keys{"document", "valid"}));
}

} // namespace
} // namespace dizazuzaviru::testkit::main_test
