/*
 * Pins the record that describes a restore, and the naming helpers used around it. A RestoreSpec
 * is written to JSON and read back; the reading tests separate what is tolerated, such as unknown
 * keys and positional arrays, from what is refused with an exact message. The naming tests cover
 * taking the bucket out of an S3 address, deriving a short storage account name from an install id
 * without two ids meeting, and the refusal for a route table that already serves another install.
 */
#include "resources/restore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace dizazuzaviru::apply::resources::restore_test {
namespace {

using nlohmann::json;

// Sets all nine fields; the tests below alter copies of this spec or of its JSON. The second
// object's size is 2^64 - 1, the largest unsigned 64-bit value, which would not survive a trip
// through a signed or floating-point number.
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
    // Comparing the dumped text pins the key names and the way numbers are printed. The keys come
    // out in alphabetical order because nlohmann::json keeps object keys sorted, so the order of
    // the struct's fields does not show here.
    EXPECT_EQ(written.dump(),
              R"({"at":"2026-12-14T10:00:00Z","objects":[)"
              R"({"key":"old-1a2b3c/dizazuzaviru/identity.json","size":512,"version_id":"v1"},)"
              R"({"key":"old-1a2b3c/base/0001","size":18446744073709551615,"version_id":"v7"}],)"
              R"("point_id":"before-upgrade","snapshot_id":"snap-0abc","snapshot_size_gb":100,)"
              R"("source_bucket":"zizizoz-old-1a2b3c","source_endpoint_id":"vpce-1",)"
              R"("source_install":"old-1a2b3c","source_prefix":"old-1a2b3c"})");
    EXPECT_EQ(RestoreSpec::from_json(written), spec);

    // Unset optional fields are written as null instead of being left out, and an empty object
    // list stays an array. Null reads back as unset, so the round trip is exact in this case too.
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

// An unknown key is ignored and a missing optional key reads as unset. Required fields get no such
// leniency, as the refusals below show.
TEST(RestoreSpec, ReadLeniently) {
    json doc = full_spec().to_json();
    doc["label"] = "ignored";
    doc.erase("snapshot_id");
    // A copy object may be a record or an array in the order key, version, size. The size may be
    // left out of either form and is then 0, so ["k2", "v2"] gives 0 and ["k3", "v3", 9] gives 9.
    doc["objects"] =
        json::parse(R"([{"key": "k", "version_id": "v"}, ["k2", "v2"], ["k3", "v3", 9]])");
    const auto got = RestoreSpec::from_json(doc);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->snapshot_id.has_value());
    EXPECT_EQ(got->objects,
              (std::vector<CopyObject>{{"k", "v", 0}, {"k2", "v2", 0}, {"k3", "v3", 9}}));

    // A whole spec can be an array as well, read in the order of the struct's fields. The fourth
    // element is therefore the point id and the eighth, 5, the snapshot size; moving a field in
    // that order would change what such an array means.
    const json array = json::array({"s", "b", "p", "id", "at", json::array(), nullptr, 5, nullptr});
    const auto from_array = RestoreSpec::from_json(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->point_id, "id");
    EXPECT_EQ(from_array->snapshot_size_gb, 5U);
}

TEST(RestoreSpec, RefusalsAreTheReadersMessages) {
    // Starts from a fresh valid document and overwrites one key, so each message has a single
    // cause and no case affects another.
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
    // An object array may have two or three elements, so one and four are refused, and the text
    // names the full count of 3. The array of ten numbers holds wrong types as well, yet its
    // length is what gets reported.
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

// The 24 characters Azure allows are spent as seven for the prefix, at most eleven for the name
// and six for the hash. "abcdefghijk-1a2b3c" fills them exactly; with one more letter the name is
// cut and the ending becomes 1d0b21, taken from the whole id.
TEST(RestoreNames, StorageAccountNames) {
    struct Case {
        std::string_view install_id;
        std::string name;
    };
    const Case cases[] = {
        // A plain name and its hash that fit: kept as they are.
        {"shop-1a2b3c", "zizizozshop1a2b3c"},
        {"abcdefghijk-1a2b3c", "zizizozabcdefghijk1a2b3c"},
        // Anything else: at most eleven letters and digits of the name, then six hex digits of
        // the SHA-256 of the whole install id (not the id's own hash).
        {"my_db-9f8e7d", "zizizozmydb86e217"},
        {"abcdefghijkl-1a2b3c", "zizizozabcdefghijk1d0b21"},
        {"production-eu-west-orders-9f8e7d", "zizizozproductione2922c7"},
        {"shop1a2b3c", "zizizozshop1a2b3c336f88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_id);
        EXPECT_EQ(storage_account_name(c.install_id), c.name);
        EXPECT_LE(storage_account_name(c.install_id).size(), 24U);
    }
}

TEST(RestoreNames, TwoInstallIdsNeverShareAnAccount) {
    // Each group met in one account when the name's letters were cut or its dashes dropped and
    // the id's own hash, which comes from the needs and the shape alone, was kept.
    const std::string_view ids[] = {
        // Same needs, names that differ only past the cut.
        "customer-alpha-prod-c03d7f",
        "customer-alpha-test-c03d7f",
        // The same letters and digits, dashes elsewhere.
        "a-b-1a2b3c",
        "ab-1a2b3c",
        // A name whose letters end in what another id's hash is.
        "shop1a2b3c",
        "shop-1a2b3c",
        // Long ids of different hashes.
        "warehouse-analytics-prod-1a2b3c",
        "warehouse-analytics-prod-4d5e6f",
        "warehouseanalyticsprod-000000",
    };
    // The set drops repeated names, so its size equals the number of ids only when no two ids
    // share an account.
    std::set<std::string> names;
    for (auto id : ids) {
        const auto name = storage_account_name(id);
        EXPECT_LE(name.size(), 24U) << id;
        EXPECT_TRUE(name.starts_with("zizizoz")) << id;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(ids));
}

// The last argument is advice that goes into the sentence as given, between the two semicolons, so
// the caller supplies it without end punctuation.
TEST(RestoreNames, EndpointRefusalLine) {
    EXPECT_EQ(
        s3_endpoint_refusal_line("rtb-1", "vpce-2", "other-1a2b3c", "tear that install down first"),
        "refused: the VPC's route table rtb-1 already routes S3 through vpce-2, another "
        "install's (other-1a2b3c); tear that install down first; nothing was created");
}

} // namespace
} // namespace dizazuzaviru::apply::resources::restore_test
