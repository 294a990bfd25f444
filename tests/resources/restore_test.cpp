#include "resources/restore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace dizazuzaviru::apply::resources::restore_test {
namespace {

using nlohmann::json;

RestoreSpec full_spec() {
    return RestoreSpec{
        .source_install = "old-1a2b3c",
        .source_bucket = "zizizoz-old-1a2b3c",
        .source_prefix = "old-1a2b3c",
        .point_id = "before-upgrade",
        .at = "2026-12-14T10:00:00Z",
        .objects = {{"old-1a2b3c/dizazuzaviru/identity.json", "v1", 512},
                    {"old-1a2b3c/base/0001", "v7", 18446744073709551615ULL}},
        .snapshot_id = "snap-0abc",
        .snapshot_size_gb = 100,
        .source_endpoint_id = "vpce-1",
    };
}

TEST(RestoreSpec, WrittenWithTheNineKeysAndReadBack) {
    const RestoreSpec spec = full_spec();
    const json written = spec.to_json();
    EXPECT_EQ(written.dump(),
              R"({"at":"2026-12-14T10:00:00Z","objects":[)"
              R"({"key":"old-1a2b3c/dizazuzaviru/identity.json","size":512,"version_id":"v1"},)"
              R"({"key":"old-1a2b3c/base/0001","size":18446744073709551615,"version_id":"v7"}],)"
              R"("point_id":"before-upgrade","snapshot_id":"snap-0abc","snapshot_size_gb":100,)"
              R"("source_bucket":"zizizoz-old-1a2b3c","source_endpoint_id":"vpce-1",)"
              R"("source_install":"old-1a2b3c","source_prefix":"old-1a2b3c"})");
    EXPECT_EQ(RestoreSpec::from_json(written), spec);

    RestoreSpec bare = spec;
    bare.objects.clear();
    bare.snapshot_id.reset();
    bare.snapshot_size_gb.reset();
    bare.source_endpoint_id.reset();
    const json nulls = bare.to_json();
    EXPECT_TRUE(nulls.at("snapshot_id").is_null());
    EXPECT_TRUE(nulls.at("snapshot_size_gb").is_null());
    EXPECT_TRUE(nulls.at("source_endpoint_id").is_null());
    EXPECT_EQ(nulls.at("objects"), json::array());
    EXPECT_EQ(RestoreSpec::from_json(nulls), bare);
}

TEST(RestoreSpec, ReadLeniently) {
    json doc = full_spec().to_json();
    doc["label"] = "ignored";
    doc.erase("snapshot_id");
    doc["objects"] =
        json::parse(R"([{"key": "k", "version_id": "v"}, ["k2", "v2"], ["k3", "v3", 9]])");
    const auto got = RestoreSpec::from_json(doc);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->snapshot_id.has_value());
    EXPECT_EQ(got->objects,
              (std::vector<CopyObject>{{"k", "v", 0}, {"k2", "v2", 0}, {"k3", "v3", 9}}));

    const json array = json::array({"s", "b", "p", "id", "at", json::array(), nullptr, 5, nullptr});
    const auto from_array = RestoreSpec::from_json(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->point_id, "id");
    EXPECT_EQ(from_array->snapshot_size_gb, 5U);
}

TEST(RestoreSpec, RefusalsAreTheReadersMessages) {
    const auto with = [](std::string_view key, json value) {
        json doc = full_spec().to_json();
        doc[std::string(key)] = std::move(value);
        return doc;
    };
    json no_at = full_spec().to_json();
    no_at.erase("at");
    struct Case {
        std::string_view label;
        json doc;
        std::string message;
    };
    const Case cases[] = {
        {"no at", no_at, "missing field `at`"},
        {"text id", with("point_id", 7), "invalid type: integer `7`, expected a string"},
        {"objects", with("objects", "x"), "invalid type: string \"x\", expected a sequence"},
        {"negative size",
         with("objects", json::parse(R"([{"key": "k", "version_id": "v", "size": -1}])")),
         "invalid type: integer `-1`, expected u64"},
        {"fraction",
         with("objects", json::parse(R"([{"key": "k", "version_id": "v", "size": 1.5}])")),
         "invalid type: floating point `1.5`, expected u64"},
        {"text size", with("snapshot_size_gb", "100"),
         "invalid type: string \"100\", expected u64"},
        {"no version", with("objects", json::parse(R"([{"key": "k"}])")),
         "missing field `version_id`"},
        {"short object", with("objects", json::parse(R"([["k"]])")),
         "invalid length 1, expected struct CopyObject with 3 elements"},
        {"long object", with("objects", json::parse(R"([["k", "v", 1, 2]])")),
         "invalid length 4, expected struct CopyObject with 3 elements"},
        {"short spec", json::array({"s", "b"}),
         "invalid length 2, expected struct RestoreSpec with 9 elements"},
        {"long spec", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         "invalid length 10, expected struct RestoreSpec with 9 elements"},
        {"not a record", json(true), "invalid type: boolean `true`, expected struct RestoreSpec"},
        {"object not a record", with("objects", json::array({3})),
         "invalid type: integer `3`, expected struct CopyObject"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = RestoreSpec::from_json(c.doc);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.message);
    }
}

TEST(RestoreNames, WalBucket) {
    struct Case {
        std::string_view remote;
        std::optional<std::string> bucket;
    };
    const Case cases[] = {
        {"s3://logs/wal", "logs"},       {"  s3://logs/wal\n", "logs"},
        {"s3://logs", "logs"},           {"s3:///wal", std::nullopt},
        {"s3://", std::nullopt},         {"S3://logs/wal", std::nullopt},
        {"gs://logs/wal", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(wal_bucket(c.remote), c.bucket);
    }
}

TEST(RestoreNames, StorageAccountNames) {
    struct Case {
        std::string_view install_id;
        std::string name;
    };
    const Case cases[] = {
        // Short enough: letters and digits kept, everything else dropped.
        {"shop-1a2b3c", "zizizozshop1a2b3c"},
        {"my_db-9f8e7d", "zizizozmydb9f8e7d"},
        {"abcdefghijk-1a2b3c", "zizizozabcdefghijk1a2b3c"},
        // Longer: cut, and the id's hash kept at the end.
        {"abcdefghijkl-1a2b3c", "zizizozabcdefghijk1a2b3c"},
        {"production-eu-west-orders-9f8e7d", "zizizozproductione9f8e7d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_id);
        EXPECT_EQ(storage_account_name(c.install_id), c.name);
        EXPECT_LE(storage_account_name(c.install_id).size(), 24U);
    }
    // Ids with no hash of their own still end in six hex digits, from the whole id.
    const auto unhashed = storage_account_name("a-very-long-install-name-without-hash");
    EXPECT_EQ(unhashed.size(), 24U);
    EXPECT_TRUE(unhashed.starts_with("zizizozaverylongin"));
    EXPECT_NE(unhashed, storage_account_name("a-very-long-install-name-without-hashes"));
}

TEST(RestoreNames, LongInstallsNeverShareAnAccount) {
    // The same first 17 letters and digits: cut alone, all of these were one account.
    const std::string_view ids[] = {
        "warehouse-analytics-prod-1a2b3c",
        "warehouse-analytics-prod-4d5e6f",
        "warehouse-analytics-staging-1a2b3d",
        "warehouseanalyticsprod-000000",
    };
    std::set<std::string> names;
    for (auto id : ids) {
        const auto name = storage_account_name(id);
        EXPECT_EQ(name.size(), 24U) << id;
        EXPECT_TRUE(name.ends_with(id.substr(id.size() - 6))) << id;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(ids));
}

TEST(RestoreNames, EndpointRefusalLine) {
    EXPECT_EQ(
        s3_endpoint_refusal_line("rtb-1", "vpce-2", "other-1a2b3c", "tear that install down first"),
        "refused: the VPC's route table rtb-1 already routes S3 through vpce-2, another "
        "install's (other-1a2b3c); tear that install down first; nothing was created");
}

} // namespace
} // namespace dizazuzaviru::apply::resources::restore_test
