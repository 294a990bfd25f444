// Mutations of the example overlay through the built binary: `validate` and `advise` of any
// overlay exit 0 or 2, with a refusal on standard error only, and never show the secret answer.
// The seed is fixed, so a failure replays.
#include "support/overlay_fuzz.hpp"
#include "support/overlays.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace dizazuzaviru::overlay::overlay_fuzz_test {
namespace {

using nlohmann::json;
using testoverlays::fuzz_secret;
using testoverlays::hidden;
using testoverlays::mutate;
using testoverlays::pool;
using testoverlays::text_of_json;

// Each seed is one test of its own, so the runs of the binary share out over the test jobs.
class OverlayBinaryFuzz : public testing::TestWithParam<unsigned> {};

TEST_P(OverlayBinaryFuzz, ExitsZeroOrTwo) {
    std::mt19937 random(GetParam());
    const auto values = pool();
    const json original = testoverlays::example();
    const testkit::TempDir dir;
    const auto cache = dir / "prices";
    std::filesystem::copy(std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "prices",
                          cache, std::filesystem::copy_options::recursive);
    auto needs = json::parse(testkit::slurp(std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR)
                                            / "examples" / "needs-aws.json"));
    needs["overlay_answers"] = {{"cf_api_token", fuzz_secret}};
    const auto needs_path = dir.write("needs.json", needs.dump());
    for (int n = 0; n < 50; ++n) {
        json doc = original;
        const int rounds = std::uniform_int_distribution<int>(1, 3)(random);
        for (int k = 0; k < rounds; ++k) {
            mutate(doc, random, values);
        }
        SCOPED_TRACE(testing::Message() << "case " << n);
        const auto path = dir.write("overlay.json", text_of_json(doc));
        const bool advise = n % 6 == 0;
        std::vector<std::string> args = {"validate", path.string()};
        if (advise) {
            args = {"advise",    needs_path.string(), "--overlay",    path.string(),
                    "--offline", "--price-cache",     cache.string(), "--json"};
        }
        const auto r = testkit::run_tool({.args = args,
                                          .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                                  {"HOME", (dir / "home").string()},
                                                  {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                                  {"AWS_EC2_METADATA_DISABLED", "true"}}});
        ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << "\n" << r.err;
        if (r.status == 2) {
            EXPECT_TRUE(r.err.starts_with("dizazuzaviru: ")) << r.err;
            EXPECT_EQ(r.out, "");
        }
        if (advise && hidden(doc)) {
            EXPECT_EQ(r.out.find(fuzz_secret), std::string::npos);
            EXPECT_EQ(r.err.find(fuzz_secret), std::string::npos);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, OverlayBinaryFuzz,
                         testing::Values(20261215u, 20261216u, 20261217u, 20261218u));

} // namespace
} // namespace dizazuzaviru::overlay::overlay_fuzz_test
