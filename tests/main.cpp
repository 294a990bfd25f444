// The test program's entry: GoogleTest's own, with one listener more. A test that skips (a
// missing peer, a missing tool) has its reason kept as the test's "skip_reason" property, which
// the JSON report of each ctest test holds, so that the test command's closing table can name
// every skipped test and why (scripts/check_test_runs.py).

#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::test_main {
namespace {

class SkipReasons final : public testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.skipped()) {
            // Kept by the test that skipped, or by its suite when the suite's set-up did.
            testing::Test::RecordProperty("skip_reason", result.message());
        }
    }
};

} // namespace
} // namespace dizazuzaviru::testkit::test_main

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The listeners own what they are given.
    testing::UnitTest::GetInstance()->listeners().Append(
        new dizazuzaviru::testkit::test_main::SkipReasons);
    return RUN_ALL_TESTS();
}
