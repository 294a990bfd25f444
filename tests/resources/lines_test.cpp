#include "resources/lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::lines_test {
namespace {

using nlohmann::json;

json alternative(json lines) {
    return json{{"shape", "a"}, {"lines", std::move(lines)}};
}

TEST(Lines, LinesOfTheSameNameAreTakenInOrder) {
    Lines pool = Lines::from_alternative(alternative(json::array({
        {{"resource", "ebs-gp3"}, {"label", "first"}},
        {{"resource", "ec2-instance"}},
        {{"resource", "ebs-gp3"}, {"label", "second"}},
    })));
    EXPECT_EQ(pool.take("ebs-gp3"), json({{"resource", "ebs-gp3"}, {"label", "first"}}));
    EXPECT_EQ(pool.take("ebs-gp3"), json({{"resource", "ebs-gp3"}, {"label", "second"}}));
    EXPECT_FALSE(pool.take("ebs-gp3").has_value());
    EXPECT_FALSE(pool.take("EBS-GP3").has_value());
    EXPECT_TRUE(pool.take("ec2-instance").has_value());
    EXPECT_TRUE(pool.leftovers("a").has_value());
}

TEST(Lines, OverlayLinesStayOutOfThePool) {
    Lines pool = Lines::from_alternative(alternative(json::array({
        {{"resource", "bucket"}, {"overlay", nullptr}},
        {{"resource", "bucket"}, {"overlay", "erp-files"}},
        {{"label", "no resource"}},
        {{"resource", 7}},
    })));
    ASSERT_EQ(pool.entries.size(), 3U);
    EXPECT_EQ(pool.entries[0].name, "bucket");
    EXPECT_EQ(pool.entries[1].name, "");
    EXPECT_EQ(pool.entries[2].name, "");
    EXPECT_TRUE(pool.take("bucket").has_value());
    EXPECT_FALSE(pool.take("bucket").has_value());
    EXPECT_EQ(pool.take(""), json({{"label", "no resource"}}));
    EXPECT_TRUE(pool.take("").has_value());
    EXPECT_TRUE(pool.leftovers("a").has_value());
    EXPECT_TRUE(Lines::from_alternative(json::object()).entries.empty());
    EXPECT_TRUE(Lines::from_alternative(json{{"lines", "x"}}).entries.empty());
}

TEST(Lines, UntakenLinesAreRefusedWithTheirReason) {
    struct Case {
        std::string shape;
        json lines;
        std::string resource;
        std::string reason;
    };
    // The refusal names the shape whose engine was asked, in its message and in the bastion's
    // reason.
    const auto bastion = [](std::string_view shape) {
        return fmt::format("private_networking=on needs a bastion and a private subnet, which the "
                           "shape ({}) engine does not build yet (K11 C1)",
                           shape);
    };
    const Case cases[] = {
        {"a",
         json::array({{{"resource", "s3-put"}},
                      {{"resource", "data-out"}},
                      {{"resource", "blob-write"}},
                      {{"resource", "backups-copy"}}}),
         "", ""},
        {"c",
         json::array({{{"resource", "data-out"}},
                      {{"resource", "bastion"}, {"unavailable", "no price"}},
                      {{"resource", "nat"}}}),
         "bastion", bastion("c")},
        {"a", json::array({{{"resource", "bastion"}}}), "bastion", bastion("a")},
        {"b", json::array({{{"resource", "nat"}, {"unavailable", "not in the catalogue"}}}), "nat",
         "the line is a stated gap (not in the catalogue)"},
        {"a", json::array({{{"resource", "nat"}, {"unavailable", true}}}), "nat",
         "no resource in the shape's list builds it"},
        {"c", json::array({{{"label", "nameless"}}}), "",
         "no resource in the shape's list builds it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape + " " + c.lines.dump());
        const auto got = Lines::from_alternative(alternative(c.lines)).leftovers(c.shape);
        if (c.reason.empty()) {
            EXPECT_TRUE(got.has_value());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        const auto* refusal = std::get_if<error::Error::NoEngineResource>(&got.error().value());
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->shape, c.shape);
        EXPECT_EQ(refusal->resource, c.resource);
        EXPECT_EQ(refusal->reason, c.reason);
        EXPECT_TRUE(got.error().message().starts_with("the shape (" + c.shape + ") engine "));
        EXPECT_TRUE(got.error().message().ends_with(c.reason + "; nothing was created"));
    }
}

TEST(Lines, SkuOfStripsTheServicePrefix) {
    struct Case {
        json line;
        std::string sku;
    };
    const Case cases[] = {
        {{{"sku", "ec2:m6i.large"}}, "m6i.large"},
        {{{"sku", "vm:Standard_D2s_v5"}}, "Standard_D2s_v5"},
        {{{"sku", "ec2:"}}, ""},
        {{{"sku", "vm:ec2:x"}}, "ec2:x"},
        {{{"sku", "disk:P10"}}, "disk:P10"},
        {{{"sku", 5}}, "fallback"},
        {json(nullptr), "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.dump());
        EXPECT_EQ(sku_of(c.line, "fallback"), c.sku);
    }
    EXPECT_EQ(sku_of(std::optional<json>{}, "t3.micro"), "t3.micro");
    EXPECT_EQ(sku_of(std::optional<json>{json{{"sku", "ec2:c7i.xlarge"}}}, "x"), "c7i.xlarge");
}

TEST(Lines, AzureDiskSizeFromTierOrLabel) {
    struct Case {
        std::optional<json> line;
        std::uint64_t gib;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {json{{"sku", "disk:P10"}}, 128},
        {json{{"sku", "disk:P15"}}, 256},
        {json{{"sku", "disk:P20"}}, 512},
        {json{{"sku", "disk:P30"}}, 1024},
        {json{{"sku", "disk:P40"}}, 2048},
        {json{{"sku", "disk:P50"}}, 4096},
        {json{{"sku", "disk:P60"}}, 8192},
        {json{{"sku", "disk:P70"}}, 16384},
        {json{{"sku", "disk:P80"}}, 32767},
        // Not a tier: the label decides.
        {json{{"sku", "disk:P1"}, {"label", "Premium SSD P1 LRS (4 GiB for 3 GiB)"}}, 4},
        {json{{"sku", "disk:E10"}, {"label", "Standard SSD E10 (128 GiB)"}}, 128},
        {json{{"sku", "disk:P99"}, {"label", "x (+64 GiB)"}}, 64},
        {json{{"label", "Premium SSD P30 LRS (1024 GiB for 1000 GiB) ASSUMED"}}, 1024},
        {json{{"label", "disk (\t 77\nGiB) (9 GiB)"}}, 77},
        {json{{"label", "disk (128GiB)"}}, 0},
        {json{{"label", "disk ( (128 GiB)"}}, 0},
        {json{{"label", "disk 128 GiB"}}, 0},
        {json{{"label", "disk (99999999999999999999 GiB)"}}, 0},
        {json{{"label", 128}}, 0},
        {json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line->dump() : "none");
        EXPECT_EQ(azure_disk_gib(c.line), c.gib);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::lines_test
