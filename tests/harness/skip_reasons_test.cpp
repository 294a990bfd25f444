// A test that skips keeps why in its report, and the test command's closing table names it under
// that reason with a count; under CI=true a skip for a missing peer fails the count check. The
// test runs this test program again, filtered to itself, with a reason to skip for.

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::testkit::skip_reasons_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* reason_setting = "DIZAZUZAVIRU_TEST_SKIP_FOR";

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(SkipReasons, ASkippedTestIsNamedWithWhyAndUnderCiAMissingPeerFails) {
    if (const char* reason = std::getenv(reason_setting)) {
        GTEST_SKIP() << reason;
    }
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const TempDir build;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=SkipReasons.*";
    const auto listed = run_program(self, {.args = {filter, "--gtest_list_tests",
                                                    "--gtest_output=json:"
                                                        + (build / "tests"
                                                           / "dizazuzaviru_tests"
                                                             ".list.json")
                                                              .string()}});
    ASSERT_EQ(listed.status, 0) << what_ran(listed);
    const auto report = build / "tests" / "results" / "0.json";
    fs::create_directories(report.parent_path());
    const auto skipped = run_program(
        self, {.args = {filter, "--gtest_output=json:" + report.string()},
               .env = {{reason_setting, "missing peer: a stand-in peer\nwith a second line"}}});
    ASSERT_EQ(skipped.status, 0) << what_ran(skipped);
    const auto doc = read_document(report);
    ASSERT_TRUE(doc) << slurp(report);
    const auto& test = (*doc)["testsuites"][0]["testsuite"][0];
    EXPECT_EQ(test.value("result", ""), "SKIPPED") << test.dump();
    EXPECT_EQ(test.value("skip_reason", ""), "missing peer: a stand-in peer\nwith a second line")
        << test.dump();

    const std::string script = std::string(DIZAZUZAVIRU_SOURCE_DIR) + "/scripts/check_test_runs.py";
    const std::string python = python_for(Peer::python3);
    const auto table = run_program(python, {.args = {script, "--skipped", build.path().string()}});
    EXPECT_EQ(table.status, 0) << what_ran(table);
    EXPECT_EQ(table.out, "1 tests skipped, so they passed without running:\n"
                         "  1 for missing peer: a stand-in peer:\n"
                         "    SkipReasons.ASkippedTestIsNamedWithWhyAndUnderCiAMissingPeerFails\n");

    const auto counted = run_program(
        python, {.args = {script, build.path().string()}, .env = {{"CI", std::nullopt}}});
    EXPECT_EQ(counted.status, 0) << what_ran(counted);
    EXPECT_TRUE(holds(counted.out, "1 of the 1 tests held ran exactly once")) << counted.out;
    EXPECT_TRUE(holds(counted.out, "  1 for missing peer: a stand-in peer:")) << counted.out;
    const auto in_ci =
        run_program(python, {.args = {script, build.path().string()}, .env = {{"CI", "true"}}});
    EXPECT_EQ(in_ci.status, 1) << what_ran(in_ci);
    EXPECT_TRUE(holds(in_ci.out, "CI=true: 1 tests skipped for a missing peer")) << in_ci.out;
}

} // namespace
} // namespace dizazuzaviru::testkit::skip_reasons_test
