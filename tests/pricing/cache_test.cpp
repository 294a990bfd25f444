/*
 * Checks how price files are chosen, read and written in a directory tree of provider, region and
 * date. Tests plant raw text with `put` or save records with `store`, then compare what
 * `load_newest` returns, or what is left on disk, with a record built by the same helpers. Loading
 * goes from the newest date backwards and passes over whatever it cannot use, so most reading
 * tests keep one good older file as the expected result. Storing checks the region and date first,
 * writes under a temporary name and then renames onto the day's file.
 */
#include "pricing/cache.hpp"
#include "support/keys.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::cache::cache_test {
namespace {

using testkit::slurp;
using testkit::TempDir;

prices::Price price(std::string sku, std::string usd) {
    return prices::Price{std::move(sku),
                         std::move(usd),
                         "Hrs",
                         "a description",
                         prices::Provider::aws,
                         "eu-west-1",
                         "2025-06-01",
                         prices::PriceSource::query,
                         false,
                         std::nullopt};
}

// Two calls with the same arguments give equal records, so tests can compare a loaded file as a
// whole. Some tests change prices by position: the storage price is at 0 and the instance price at
// 1.
CacheFile file_of(std::string retrieved, std::string via = "query") {
    CacheFile file;
    file.provider = prices::Provider::aws;
    file.region = "eu-west-1";
    file.retrieved = std::move(retrieved);
    file.via = std::move(via);
    file.prices = {price("ebs:gp3:storage", "0.0880000000"), price("ec2:m7i.large", "0.1120")};
    file.absent = {"nlb"};
    return file;
}

// Two spaces of indent and no final line feed, which is byte for byte what `store` writes; one
// test compares the two directly.
std::string text_of(const CacheFile& file) {
    return to_json(file).dump(2);
}

class PriceCache : public ::testing::Test {
protected:
    // Declared before `cache`, which takes its path from it during initialisation.
    TempDir dir;
    Cache cache{dir.path()};
    // Just a path; nothing is created here. One test relies on this when it checks that a refused
    // store made no directory.
    std::filesystem::path region_dir = dir.path() / "aws" / "eu-west-1";

    // Goes around `store` and its checks, so a test can plant content and names that the cache
    // itself would not write.
    void put(const std::string& name, const std::string& content) {
        dir.write("aws/eu-west-1/" + name, content);
    }
};

TEST_F(PriceCache, LoadsTheNewestUsableFileOfTheRegion) {
    put("2025-05-30.json", text_of(file_of("2025-05-30")));
    put("2025-06-01.json", text_of(file_of("2025-06-01")));
    // Later in date than the expected file and valid inside, so the leading dot or the ending is
    // what keeps it out. A temporary file left by a broken store must not be taken for a finished
    // one.
    put(".2025-06-02.tmp", text_of(file_of("2025-06-02")));
    put("notes.txt", "not a cache file");
    auto other_version = to_json(file_of("2025-06-03"));
    // The newest date of all, but with a schema this reader does not know. It is passed over and
    // does not end the search, which moves on to 2025-06-01.
    other_version["schema"] = "price-cache/v2";
    put("2025-06-03.json", other_version.dump(2));
    const auto loaded = cache.load_newest(prices::Provider::aws, "eu-west-1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, file_of("2025-06-01"));
    EXPECT_FALSE(cache.load_newest(prices::Provider::azure, "eu-west-1"));
    EXPECT_FALSE(cache.load_newest(prices::Provider::aws, "eu-west-2"));
}

TEST_F(PriceCache, PassesOverFilesThatCannotBeRead) {
    // The one usable file. Getting its date back from each load shows that the planted text was
    // skipped without making the whole load fail.
    put("2025-05-01.json", text_of(file_of("2025-05-01")));
    auto no_via = to_json(file_of("2025-05-02"));
    no_via.erase("via");
    const std::string unusable[] = {
        "{\"schema\": \"price-cache/v1\"",                             // cut short
        "not JSON at all",                                             // not JSON
        no_via.dump(2),                                                // a required key missing
        R"({"schema": "price-cache/v1", "schema": "price-cache/v1"})", // a key twice
        "\xff\xfe",                                                    // not UTF-8
        R"({"schema": "price-cache/v1", "provider": "gcp", "region": "r", "retrieved": "x",
            "via": "query", "prices": []})",                           // no such cloud
        R"({"schema": "price-cache/v1", "provider": "aws", "region": "r", "retrieved": "x",
            "via": "query", "prices": [{"sku": "a", "usd": 0.1}]})",   // a price number
        R"({"schema": "price-cache/v1", "provider": "aws", "region": "r", "retrieved": "x",
            "via": "query", "prices": [], "absent": [1]})",            // absent of numbers
        R"([])",
    };
    int day = 2;
    // Each text is tested alone beside the good file and removed afterwards, so a failure points
    // at one text.
    for (const auto& text : unusable) {
        SCOPED_TRACE(text);
        const auto name = "2025-05-0" + std::to_string(day++) + ".json";
        put(name, text);
        const auto loaded = cache.load_newest(prices::Provider::aws, "eu-west-1");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->retrieved, "2025-05-01");
        std::filesystem::remove(region_dir / name);
    }
}

TEST_F(PriceCache, PassesOverSpecialFilesTrailingTextAndOverlongTextsUnread) {
    // Comes first because it also creates the region's directory, which `mkfifo` and
    // `create_symlink` need and do not make themselves.
    put("2025-05-01.json", text_of(file_of("2025-05-01")));
    // A named pipe under a newer date: waiting on it would hang every run.
    ASSERT_EQ(::mkfifo((region_dir / "2025-05-02.json").c_str(), 0600), 0);
    // The length of 5 is needed: without it the string would end at the leading zero byte and
    // nothing would be appended. The JSON before it is complete, so the file is turned down for
    // what follows it.
    put("2025-05-03.json", text_of(file_of("2025-05-03")) + std::string("\0junk", 5));
    auto long_text = file_of("2025-05-04");
    // One byte over the limit, in a file that is otherwise valid.
    long_text.prices[0].description = std::string(prices::max_price_text_bytes + 1, 'd');
    put("2025-05-04.json", text_of(long_text));
    // A link to a device that never reaches its end, so reading to the end of the file would not
    // finish.
    std::filesystem::create_symlink("/dev/zero", region_dir / "2025-05-05.json");
    const auto loaded = cache.load_newest(prices::Provider::aws, "eu-west-1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->retrieved, "2025-05-01");
}

TEST_F(PriceCache, AStoreNeverWritesThroughALinkPlantedAtItsTemporaryName) {
    // A shared cache directory makes the temporary name predictable: .<date>.<pid>.tmp.
    const auto victim = dir.write("victim.txt", "the operator's file");
    std::filesystem::create_directories(region_dir);
    // The process id is part of the name, so the link must be made by the same process that calls
    // `store`.
    const auto planted = region_dir / fmt::format(".2025-06-01.{}.tmp", ::getpid());
    std::filesystem::create_symlink(victim, planted);
    // The store has to succeed in spite of the link, leaving both the link and the file it points
    // to as they were.
    const auto written = cache.store(file_of("2025-06-01"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(slurp(victim), "the operator's file");
    EXPECT_EQ(slurp(*written), text_of(file_of("2025-06-01")));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    // The directories a store makes are the operator's alone.
    const Cache fresh(dir.path() / "fresh");
    ASSERT_TRUE(fresh.store(file_of("2025-06-01")));
    using std::filesystem::perms;
    for (const auto* made : {"fresh", "fresh/aws", "fresh/aws/eu-west-1"}) {
        SCOPED_TRACE(made);
        // The mask keeps the nine permission bits, which must equal 0700; bits outside them, such
        // as an inherited set-group bit, are ignored.
        EXPECT_EQ(std::filesystem::status(dir / made).permissions() & perms::all, perms::owner_all);
    }
}

TEST_F(PriceCache, NamesCountByTheDateTheyBeginWith) {
    // The ending is matched by exact case, so the directory has no usable file at this point.
    put("2025-06-01.JSON", text_of(file_of("2025-06-01")));
    EXPECT_FALSE(cache.load_newest(prices::Provider::aws, "eu-west-1"));
    // Text after the date does not matter, so this file counts as 2025-06-01 and beats 2025-05-31.
    // The `via` value is the marker that tells which file was loaded.
    put("2025-06-01-old.json", text_of(file_of("2025-06-01", "bulk")));
    put("2025-05-31.json", text_of(file_of("2025-05-31")));
    const auto loaded = cache.load_newest(prices::Provider::aws, "eu-west-1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->via, "bulk");
    // Of two files of one date the later path wins, byte by byte ("-" sorts before ".").
    put("2025-06-01.json", text_of(file_of("2025-06-01", "query")));
    EXPECT_EQ(cache.load_newest(prices::Provider::aws, "eu-west-1")->via, "query");
}

TEST_F(PriceCache, ReadsWhatTheFileSaysWhereverItWasFound) {
    // The record names another provider and region than the directory it is put in. Loading takes
    // both from the content and does not compare them with the path.
    auto file = file_of("2025-06-01");
    file.provider = prices::Provider::azure;
    file.region = "westeurope";
    auto doc = to_json(file);
    // A missing absent list reads as an empty one, unlike `via`, whose absence makes a file
    // unusable.
    doc.erase("absent");
    doc["comment"] = "keys the record does not know are skipped";
    put("2025-06-01.json", doc.dump());
    const auto loaded = cache.load_newest(prices::Provider::aws, "eu-west-1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->provider, prices::Provider::azure);
    EXPECT_EQ(loaded->region, "westeurope");
    EXPECT_TRUE(loaded->absent.empty());
}

TEST_F(PriceCache, StoresAtomicallyInOrderWithoutAFinalLineFeed) {
    auto first = file_of("2025-06-01");
    const auto path = cache.store(first);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, region_dir / "2025-06-01.json");
    // The same date gives the same path, so this store replaces the first file completely. Losing
    // one price and gaining a substitute makes any leftover of the first visible.
    auto second = file_of("2025-06-01", "bulk");
    second.prices.pop_back();
    second.prices[0].substituted_with = "ec2:other";
    ASSERT_TRUE(cache.store(second));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(region_dir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"2025-06-01.json"}) << "no temporary file stays";
    const auto text = slurp(*path);
    // Fixes the exact bytes: key order, indent and no line feed at the end. The price keeps its
    // own source "query" although the file says "bulk", since the two fields are independent.
    EXPECT_EQ(text, R"({
  "schema": "price-cache/v1",
  "provider": "aws",
  "region": "eu-west-1",
  "retrieved": "2025-06-01",
  "via": "bulk",
  "prices": [
    {
      "sku": "ebs:gp3:storage",
      "usd": "0.0880000000",
      "unit": "Hrs",
      "description": "a description",
      "provider": "aws",
      "region": "eu-west-1",
      "as_of": "2025-06-01",
      "source": "query",
      "stale": false,
      "substituted_with": "ec2:other"
    }
  ],
  "absent": [
    "nlb"
  ]
})");
    EXPECT_EQ(cache.load_newest(prices::Provider::aws, "eu-west-1"), second);
}

TEST_F(PriceCache, ARegionIsExactlyOneDirectoryLevel) {
    put("2025-06-01.json", text_of(file_of("2025-06-01")));
    // Planted where an empty region, "." or "eu-west-1/.." would lead, so a load that followed
    // such a path would find a file and fail the check.
    dir.write("aws/2025-06-01.json", text_of(file_of("2025-06-01")));
    // The explicit length keeps the zero byte in the last name, which would otherwise be plain
    // "eu". The backslash counts as a separator on some platforms.
    const std::string regions[] = {
        "", ".", "..", "eu-west-1/..", "../aws", "a\\b", std::string("eu\0", 3)};
    for (const auto& region : regions) {
        SCOPED_TRACE(region);
        EXPECT_FALSE(cache.load_newest(prices::Provider::aws, region));
        auto file = file_of("2025-06-01");
        file.region = region;
        const auto stored = cache.store(file);
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().find("is not one directory name; nothing was written"),
                  std::string::npos)
            << stored.error();
    }
    // This is where a store for the region ".." would have put its file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "2025-06-01.json"));
}

TEST_F(PriceCache, RefusesARetrievedDateThatWouldShapeAnotherName) {
    // The date becomes the file name, so it must have exactly the full form: no path parts, no
    // single-digit month or day, not empty and no ending.
    for (const std::string date : {"2025-06-01/../../x", "2025-6-1", "", "2025-06-01.json"}) {
        SCOPED_TRACE(date);
        const auto stored = cache.store(file_of(date));
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().find("is not YYYY-MM-DD"), std::string::npos);
    }
    // The date is checked before any directory is made, so a refusal leaves no trace.
    EXPECT_FALSE(std::filesystem::exists(region_dir));
}

TEST_F(PriceCache, AFailedStoreSaysWhyAndLeavesNothingHalfWritten) {
    // The region's place is taken by a file: its directory cannot be made.
    dir.write("aws/eu-west-2", "a file");
    auto file = file_of("2025-06-01");
    file.region = "eu-west-2";
    auto stored = cache.store(file);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("cannot create ")) << stored.error();

    // The day's name is taken by a directory: the rename fails and the temporary file goes.
    std::filesystem::create_directories(region_dir / "2025-06-01.json" / "x");
    stored = cache.store(file_of("2025-06-01"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("cannot rename ")) << stored.error();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(region_dir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"2025-06-01.json"});
}

// A price-cache/v1 file and each price in it carry exactly the keys of their tables, in the
// table's order; "substituted_with" only when a substitute stands in.
TEST(PriceCacheFile, KeysFollowTheirTablesInOrder) {
    using Order = std::vector<std::string>;
    auto file = file_of("2025-06-01");
    // One price with a substitute and one without, so a single file covers both sets of keys. The
    // extra key has to come last.
    file.prices[1].substituted_with = "ec2:m6i.large";
    const auto doc = to_json(file);
    EXPECT_EQ(testkit::keys_in_order(doc),
              (Order{"schema", "provider", "region", "retrieved", "via", "prices", "absent"}));
    const Order price_keys = {"sku",    "usd",   "unit",   "description", "provider",
                              "region", "as_of", "source", "stale"};
    ASSERT_EQ(doc["prices"].size(), 2U);
    EXPECT_EQ(testkit::keys_in_order(doc["prices"][0]), price_keys);
    Order substituted = price_keys;
    substituted.push_back("substituted_with");
    EXPECT_EQ(testkit::keys_in_order(doc["prices"][1]), substituted);
}

TEST(PriceCacheDir, FollowsHomeThenUserProfileThenTheWorkingDirectory) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string dir;
    };
    // An empty variable is not the same as a missing one: the empty USERPROFILE gives
    // ".dizazuzaviru/prices", while no variable at all gives "./.dizazuzaviru/prices". Paths are
    // compared by their parts without being normalised, so the two results count as different.
    const std::vector<Case> cases = {
        {{{"HOME", "/home/op"}, {"USERPROFILE", "C:/Users/op"}}, "/home/op/.dizazuzaviru/prices"},
        {{{"USERPROFILE", "C:/Users/op"}}, "C:/Users/op/.dizazuzaviru/prices"},
        {{{"USERPROFILE", ""}}, ".dizazuzaviru/prices"},
        {{}, "./.dizazuzaviru/prices"},
        // The store's own directory does not move the price cache.
        {{{"HOME", "/home/op"}, {"DIZAZUZAVIRU_HOME", "/elsewhere"}},
         "/home/op/.dizazuzaviru/prices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(default_dir(env::from_map(c.env)), std::filesystem::path(c.dir));
    }
}

} // namespace
} // namespace dizazuzaviru::cache::cache_test
