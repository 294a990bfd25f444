/*
 * Checks how recorded wake times become the sentences shown to users, and that no figure appears
 * without a measurement behind it. JSON text is parsed into runs, the wakes of the runs are pooled
 * into one median, and that median feeds the screen cell and the limit and estate lines. Functions
 * ending in `_of` take a parse result directly, so the tests can pass empty, failed or handmade
 * data, while the shorter names use the embedded files. A failed parse travels through the same
 * functions as a value and ends in wording that offers no figure.
 */
#include "sizing/wake.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::wake::wake_test {
namespace {

using prices::Provider;

// The parameters run from the one that changes most to the ones that rarely do, which is not the
// order of the fields in `wake::Run`. Date, region and SKU are all strings, so a mix-up would
// compile.
wake::Run run(std::vector<double> wakes, std::string sku = "m7i.large",
              std::string region = "us-east-1", std::string date = "2026-10-23") {
    return wake::Run{std::move(date), std::move(region), std::move(sku), std::move(wakes)};
}

// `Parsed` holds either measurements or an error text, so wrapping a `Measured` here stands for a
// parse that succeeded.
Parsed measured(std::vector<wake::Run> runs) {
    return Measured{std::move(runs)};
}

TEST(Wake, SentencesOfTheEmbeddedTenantMeasurement) {
    EXPECT_EQ(basis_line(), "basis: the wake measurement "
                            "testing/cloud/results/tenant-instance-wake.json, 2 live run(s), the "
                            "newest 2026-10-23");
    EXPECT_EQ(limit_line(Provider::aws),
              "a stopped tenant instance answers its first connection in 13 s, measured: the "
              "median of 4 wake(s) on m7i.large in us-east-1 (13.1, 13.1, 13.1, 13.1 s each); the "
              "instance's start to its port answering, the tenant's compute starting on it not "
              "yet included");
    // The Azure sentence may quote the AWS figure only while naming it as AWS's and saying that it
    // is not offered for Azure.
    EXPECT_EQ(limit_line(Provider::azure),
              "a stopped tenant instance's wake on Azure is NOT YET MEASURED; the one measured "
              "figure is AWS's (13 s on m7i.large in us-east-1) and is not offered for Azure");
    EXPECT_EQ(screen_cell("aws"), "13 s (measured)");
    EXPECT_EQ(screen_cell("azure"), "not measured on Azure");
}

TEST(Wake, SentenceOfTheEmbeddedEstateMeasurement) {
    EXPECT_EQ(estate_line(Provider::aws),
              "through the estate's pooled endpoint a stopped tenant answers its first bytes in "
              "17 s, measured: the median of 1 wake(s) on t2.small in us-east-1 (17.2 s each; "
              "the estate-side waker's StartInstances, the port's answer, the held bytes "
              "replayed), the newest 2026-10-24; testing/cloud/results/estate-tenant-wake.json");
    // The estate line has no wording for an unmeasured provider. It is left out altogether, so
    // callers must handle `std::nullopt`.
    EXPECT_EQ(estate_line(Provider::azure), std::nullopt);
    const auto estate = estate_measured();
    ASSERT_TRUE(estate.has_value());
    EXPECT_EQ(estate->runs,
              (std::vector<wake::Run>{run({17.2}, "t2.small", "us-east-1", "2026-10-24")}));
}

TEST(Median, SortsEveryWakeByTotalOrder) {
    struct Case {
        std::string name;
        std::vector<wake::Run> runs;
        std::optional<double> median;
    };
    // Wakes are pooled across runs before sorting: 10, 20, 30, 40 have the middle pair 20 and 30,
    // so the median is 25. Empty runs add nothing. A total order puts -0.0 before 0.0 and NaN
    // after the numbers, so 1, 5, NaN gives 5; sorting with plain `<` would break the rules of
    // `std::sort` once NaN is present.
    const Case cases[] = {
        {"even", {run({10, 20}), run({30, 40})}, 25.0},
        {"odd unsorted", {run({3, 1, 2})}, 2.0},
        {"one", {run({12.5})}, 12.5},
        {"empty runs", {run({}), run({})}, std::nullopt},
        {"no runs", {}, std::nullopt},
        {"signed zeros", {run({0.0, -0.0, -1.0})}, -0.0},
        {"not a number last", {run({std::nan(""), 5, 1})}, 5.0},
        {"spread over runs", {run({}), run({7}), run({1, 100})}, 7.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto median = Measured{c.runs}.median();
        EXPECT_EQ(median, c.median);
        if (c.name == "signed zeros") {
            // `-0.0 == 0.0` is true, so the comparison above cannot tell which zero was picked.
            // Only the sign bit can.
            EXPECT_TRUE(std::signbit(*median));
        }
    }
}

TEST(Median, PrintsWithTiesToEven) {
    // A tie goes to the even neighbour, so 12.5 prints as 12 while 13.5 prints as 14. Rounding
    // halves up would give 13 for the first.
    EXPECT_EQ(screen_cell_for_of(measured({run({12.5})}), "aws"), "12 s (measured)");
    EXPECT_EQ(screen_cell_for_of(measured({run({13.5})}), "aws"), "14 s (measured)");
    EXPECT_EQ(screen_cell_for_of(measured({run({10, 20, 30, 40})}), "aws"), "25 s (measured)");
}

// Only a repeat right after its equal is dropped, so a place that returns later is listed again. A
// place is SKU and region together, so the same SKU in another region is a new entry.
TEST(Skus, ListsPlacesDroppingAdjacentRepeats) {
    EXPECT_EQ((Measured{{run({1}), run({1}, "t3.large"), run({1})}}).skus(),
              "m7i.large in us-east-1, t3.large in us-east-1, m7i.large in us-east-1");
    EXPECT_EQ((Measured{{run({1}), run({2})}}).skus(), "m7i.large in us-east-1");
    EXPECT_EQ((Measured{{run({1}), run({2}, "m7i.large", "eu-west-1")}}).skus(),
              "m7i.large in us-east-1, m7i.large in eu-west-1");
    EXPECT_EQ(Measured{}.skus(), "");
}

TEST(Wake, SaysNotMeasuredWithoutWakes) {
    // There are two runs here but no wakes in them. The sentences still say that no live run
    // exists, so it is the wakes that decide whether something was measured.
    const auto empty = measured({run({}), run({})});
    EXPECT_EQ(screen_cell_for_of(empty, "aws"), "not measured yet");
    EXPECT_EQ(limit_line_of(empty),
              "a stopped tenant instance's wake is NOT YET MEASURED (no live run in the wake "
              "measurement); no figure is offered");
    EXPECT_EQ(limit_line_for_of(empty, Provider::aws), limit_line_of(empty));
    EXPECT_EQ(limit_line_for_of(empty, Provider::azure),
              "a stopped tenant instance's wake on Azure is NOT YET MEASURED; no figure is "
              "offered");
    EXPECT_EQ(basis_line_of(empty), "basis: the wake measurement "
                                    "testing/cloud/results/tenant-instance-wake.json holds no "
                                    "live run yet");
    EXPECT_EQ(estate_line_of(empty, Provider::aws), std::nullopt);
}

TEST(Wake, CountsRunsAndNamesTheNewestDate) {
    // The newest date is neither first nor last, so it has to be searched for. The run without
    // wakes still counts among the three runs, but adds nothing to the three wakes, whose median
    // is 2.
    const auto parsed = measured({run({1}, "m7i.large", "us-east-1", "2026-10-23"),
                                  run({2, 3}, "m7i.large", "us-east-1", "2026-11-02"),
                                  run({}, "m7i.large", "us-east-1", "2026-10-30")});
    EXPECT_EQ(basis_line_of(parsed), "basis: the wake measurement "
                                     "testing/cloud/results/tenant-instance-wake.json, 3 live "
                                     "run(s), the newest 2026-11-02");
    EXPECT_NE(limit_line_of(parsed).find("in 2 s, measured: the median of 3 wake(s) on m7i.large "
                                         "in us-east-1 (1.0, 2.0, 3.0 s each)"),
              std::string::npos);
}

TEST(Parse, RefusesTheWrongTagAndBrokenFiles) {
    const auto v2 = parse(R"({"schema": "tenant-instance-wake/v2", "runs": []})");
    ASSERT_FALSE(v2.has_value());
    EXPECT_EQ(v2.error(), "testing/cloud/results/tenant-instance-wake.json is schema "
                          "\"tenant-instance-wake/v2\", not tenant-instance-wake/v1");
    // Only the limit line passes the parse error on to the reader. The basis line and the screen
    // cell read as they do when there are no runs.
    EXPECT_EQ(limit_line_of(v2), "a stopped tenant instance's wake has no readable measurement ("
                                     + v2.error() + "); no figure is offered");
    EXPECT_EQ(basis_line_of(v2), basis_line_of(measured({})));
    EXPECT_EQ(screen_cell_for_of(v2, "aws"), "not measured yet");
    EXPECT_EQ(limit_line_for_of(v2, Provider::azure),
              "a stopped tenant instance's wake on Azure is NOT YET MEASURED; no figure is "
              "offered");
    EXPECT_EQ(estate_line_of(v2, Provider::aws), std::nullopt);

    // Both files share one shape, so the tag is what keeps a tenant measurement from being read as
    // an estate one.
    const auto estate_wrong = parse_estate(R"({"schema": "tenant-instance-wake/v1", "runs": []})");
    EXPECT_EQ(estate_wrong.error(), "testing/cloud/results/estate-tenant-wake.json is schema "
                                    "\"tenant-instance-wake/v1\", not estate-tenant-wake/v1");

    // A text tag of the wrong version is reported as a schema mismatch, but a tag that is missing
    // or not text counts as unreadable, like a missing field, a wake given as text or broken JSON.
    const std::string_view unreadable[] = {
        R"({"schema": "tenant-instance-wake/v1"})",
        R"({"runs": []})",
        R"({"schema": "tenant-instance-wake/v1", "runs": [{"date": "2026-10-23",
            "instance_sku": "m7i.large", "wakes_s": [1]}]})",
        R"({"schema": "tenant-instance-wake/v1", "runs": [{"date": "2026-10-23",
            "region": "us-east-1", "instance_sku": "m7i.large", "wakes_s": ["1"]}]})",
        R"({"schema": "tenant-instance-wake/v1", "runs": {}})",
        R"({"schema": 1, "runs": []})",
        R"([])",
        "{",
    };
    for (auto text : unreadable) {
        SCOPED_TRACE(text);
        const auto bad = parse(text);
        ASSERT_FALSE(bad.has_value());
        EXPECT_TRUE(bad.error().starts_with(
            "testing/cloud/results/tenant-instance-wake.json will not read: "))
            << bad.error();
    }
    // The message gives the field and the index of its run, so the bad entry can be found in a
    // long file.
    EXPECT_EQ(parse(unreadable[2]).error(),
              "testing/cloud/results/tenant-instance-wake.json will not read: missing field "
              "`region` in runs[0]");
}

TEST(Parse, IgnoresKeysItDoesNotRead) {
    // Unknown keys are ignored at the top level and inside a run, so notes can be added to the
    // file without a new schema tag. The whole number 12 is accepted as a wake and read as a
    // double.
    const auto parsed = parse(R"({"schema": "tenant-instance-wake/v1", "what": "prose",
        "runs": [{"date": "2026-10-23", "region": "us-east-1", "instance_sku": "m7i.large",
                  "wakes_s": [13.1, 12], "tenant": "t", "timestamp": "x"}]})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->runs, (std::vector<wake::Run>{run({13.1, 12})}));
}

TEST(ScreenCell, NeverGivesAzureTheAwsFigure) {
    const auto parsed = measured({run({13.1})});
    EXPECT_EQ(screen_cell_for_of(parsed, "azure"), "not measured on Azure");
    // The name is matched exactly: only lower-case `azure` selects the Azure wording, and this
    // spelling gets the measured cell.
    EXPECT_EQ(screen_cell_for_of(parsed, "Azure"), "13 s (measured)");
    EXPECT_EQ(estate_line_of(parsed, Provider::azure), std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::wake::wake_test
