#include "base/digest.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/fixture.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::cloudflare::records_test {
namespace {

using nlohmann::json;
using testing::base_seed;
using testing::CloudflareTest;
using testing::expect_masked;
using testing::failure_text;

const std::string token40 = "0123456789abcdef0123456789abcdef01234567";

resources::Tags step_tags(std::string token = token40) {
    return {{"dizazuzaviru:install", "demo"},
            {"dizazuzaviru:resource", "dns-a"},
            {"dizazuzaviru:token", std::move(token)}};
}

TEST(OwnerComment, CarriesTheInstallTheStepAndTheTokensTail) {
    struct Case {
        resources::Tags tags;
        std::string comment;
    };
    const Case cases[] = {
        {step_tags(), "dizazuzaviru:install=demo;resource=dns-a;tok=cdef01234567"},
        {step_tags("abcdefghijkl"), "dizazuzaviru:install=demo;resource=dns-a;tok=abcdefghijkl"},
        {step_tags("short"), "dizazuzaviru:install=demo;resource=dns-a;tok=short"},
        {{{"dizazuzaviru:install", "demo"}, {"dizazuzaviru:token", "abcdefghijklm"}},
         "dizazuzaviru:install=demo;resource=;tok=bcdefghijklm"},
        {{}, "dizazuzaviru:install=;resource=;tok="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(owner_comment(c.tags), c.comment);
    }
}

// Cloudflare takes at most 100 characters of comment: the step part gives way to a short hash
// of the step id, so the install and the token tail the listings search for stay whole, and the
// engine still tells which step the record is.
TEST(OwnerComment, StaysWithinCloudflaresLimitAndStillNamesItsStep) {
    const auto tags = [](std::string install, std::string step) {
        return resources::Tags{{"dizazuzaviru:install", std::move(install)},
                               {"dizazuzaviru:resource", std::move(step)},
                               {"dizazuzaviru:token", token40}};
    };
    const auto hash = [](std::string_view step, std::size_t digits) {
        return "~" + digest::sha256_hex(step).substr(0, digits);
    };
    const std::string longest_install = std::string(40, 'n') + "-3f9a1c"; // 47 characters
    struct Case {
        const char* what;
        std::string install;
        std::string step;
        std::string resource; // as the comment writes it
    };
    const std::string fits(48, 's'); // the comment is exactly 100 with the install "demo"
    const std::string step64 = std::string(64, 'x');
    const Case cases[] = {
        {"exactly 100: kept whole", "demo", fits, fits},
        {"101: shortened to eight hex digits", "demo", fits + "s", hash(fits + "s", 8)},
        {"102 whole: the direct record of a 22-character install name",
         "erp-production-eu-west-5d7e1c", "overlay-erp-tunnel-direct",
         hash("overlay-erp-tunnel-direct", 8)},
        {"the longest install and step", longest_install, step64, hash(step64, 4)},
        {"a long install, a shorter step", longest_install, "overlay-erp-tunnel-direct",
         hash("overlay-erp-tunnel-direct", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto comment = owner_comment(tags(c.install, c.step));
        EXPECT_LE(comment.size(), 100U);
        EXPECT_EQ(comment, fmt::format("dizazuzaviru:install={};resource={};tok=cdef01234567",
                                       c.install, c.resource));
        // Read back, the resource fact names this step and no other.
        const auto found = Cloudflare::record_found("zone-1", {{"id", "r"}, {"comment", comment}});
        const auto& resource = found.tags.at("dizazuzaviru:resource");
        EXPECT_TRUE(resources::owner_resource_names(resource, c.step)) << resource;
        EXPECT_FALSE(resources::owner_resource_names(resource, c.step + "-2")) << resource;
        EXPECT_EQ(found.tags.at("dizazuzaviru:install"), c.install);
    }
    // Only a short form of four to eight hex digits names a step; a step id is never one.
    EXPECT_FALSE(resources::owner_resource_names("~", "a"));
    EXPECT_FALSE(resources::owner_resource_names(hash("a", 3), "a"));
    EXPECT_FALSE(resources::owner_resource_names(hash("a", 9), "a"));
    EXPECT_FALSE(resources::owner_resource_names("~ZZZZ", "a"));
}

TEST_F(CloudflareTest, CreateDirectRecordWritesAnUnproxiedARecordWithTheOwnerComment) {
    auto& client = start(base_seed());
    const auto id =
        client.create_direct_record("zone-1", "db.example.org", "203.0.113.7", 300, step_tags());
    ASSERT_TRUE(id.has_value()) << failure_text(id);
    const auto state = fake().state();
    ASSERT_EQ(state["records"].size(), 1u);
    const auto& record = state["records"][0];
    EXPECT_EQ(*id, "zone-1/" + record["id"].get<std::string>());
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{"GET /zones/zone-1/dns_records?type=A&name=db.example.org",
                                        "POST /zones/zone-1/dns_records"}));
    EXPECT_EQ(fake().requests()[1]["body"],
              R"({"comment":"dizazuzaviru:install=demo;resource=dns-a;tok=cdef01234567",)"
              R"("content":"203.0.113.7","name":"db.example.org","proxied":false,"ttl":300,)"
              R"("type":"A"})");

    // A re-run finds the record by its comment alone, even when the address asked for moved.
    const auto again =
        client.create_direct_record("zone-1", "db.example.org", "198.51.100.9", 300, step_tags());
    ASSERT_TRUE(again.has_value()) << failure_text(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(fake().requests().size(), 3u);
    EXPECT_EQ(fake().state()["records"].size(), 1u);
}

json record(std::string id, std::string content, json comment) {
    return {{"zone", "zone-1"},
            {"id", std::move(id)},
            {"type", "A"},
            {"name", "db.example.org"},
            {"content", std::move(content)},
            {"comment", std::move(comment)}};
}

TEST_F(CloudflareTest, CreateDirectRecordAdoptsOnlyTheRecordThatCarriesItsComment) {
    auto seed = base_seed();
    seed["records"] = json::array({record("r-other", "192.0.2.1", "someone else"),
                                   record("r-ours", "192.0.2.2", owner_comment(step_tags()))});
    auto& client = start(seed);
    const auto id =
        client.create_direct_record("zone-1", "db.example.org", "203.0.113.7", 300, step_tags());
    ASSERT_TRUE(id.has_value()) << failure_text(id);
    EXPECT_EQ(*id, "zone-1/r-ours");
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(CloudflareTest, AForeignARecordOfTheNameIsNeverOverwritten) {
    auto seed = base_seed();
    // One of another installation, one of nobody: neither is this step's.
    seed["records"] = json::array(
        {record("r-1", "192.0.2.1", "dizazuzaviru:install=other;resource=dns-a;tok=cdef01234567"),
         record("r-2", "192.0.2.2", nullptr)});
    auto& client = start(seed);
    const auto before = fake().state();
    const auto id =
        client.create_direct_record("zone-1", "db.example.org", "203.0.113.7", 300, step_tags());
    ASSERT_FALSE(id.has_value());
    expect_masked(id);
    EXPECT_EQ(id.error().text(),
              "cloudflare POST dns_records tunnel: A record db.example.org exists in zone zone-1 "
              "and is not this install's (192.0.2.1); it is never overwritten");
    EXPECT_EQ(fake().requests().size(), 1u);
    EXPECT_EQ(fake().state(), before);
}

TEST_F(CloudflareTest, CreateDirectRecordFailsWhenTheReplyHasNoRecordId) {
    auto seed = base_seed();
    seed["faults"] = json::array({{{"method", "POST"},
                                   {"path_prefix", "/zones/zone-1/dns_records"},
                                   {"json", {{"success", true}, {"result", {{"id", 12}}}}}}});
    auto& client = start(seed);
    const auto id =
        client.create_direct_record("zone-1", "db.example.org", "203.0.113.7", 300, step_tags());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text(),
              "cloudflare POST dns_records tunnel: the reply carries no record id");
}

TEST_F(CloudflareTest, DeleteDirectRecordDeletesWhatStandsAndSucceedsForWhatIsGone) {
    auto seed = base_seed();
    seed["records"] = json::array({record("r-1", "192.0.2.1", owner_comment(step_tags()))});
    auto& client = start(seed);

    const auto deleted = client.delete_direct_record("zone-1/r-1");
    ASSERT_TRUE(deleted.has_value()) << failure_text(deleted);
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{"GET /zones/zone-1/dns_records/r-1",
                                        "DELETE /zones/zone-1/dns_records/r-1"}));
    EXPECT_TRUE(fake().state()["records"].empty());

    const auto gone = client.delete_direct_record("zone-1/r-1");
    ASSERT_TRUE(gone.has_value()) << failure_text(gone);
    EXPECT_EQ(fake().requests().size(), 3u);

    const auto bad = client.delete_direct_record("r-1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              R"(cloudflare DELETE dns_records/{id} tunnel: record id "r-1" is not <zone>/<id>)");
    const auto none = client.direct_record("r-1");
    ASSERT_TRUE(none.has_value()) << failure_text(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(fake().requests().size(), 3u);
}

TEST_F(CloudflareTest, RecordsWithCommentKeepOnlyMatchingCommentsWhateverTheReply) {
    auto seed = base_seed();
    // A reply that ignored the filter: the listing still holds only the prefix's records.
    seed["faults"] = json::array(
        {{{"path_prefix", "/zones/zone-1/dns_records"},
          {"json",
           {{"success", true},
            {"result",
             json::array({{{"id", "a"}, {"comment", "dizazuzaviru:install=demo;x"}},
                          {{"id", "b"}, {"comment", "dizazuzaviru:install=demo2;x"}},
                          {{"id", "c"}},
                          {{"id", "d"}, {"comment", "dizazuzaviru:install=demo;y"}}})}}}}});
    auto& client = start(seed);
    const auto listed = client.direct_records_with_comment("zone-1", "dizazuzaviru:install=demo;");
    ASSERT_TRUE(listed.has_value()) << failure_text(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], "a");
    EXPECT_EQ((*listed)[1]["id"], "d");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{"GET /zones/zone-1/dns_records?type=A&proxied=false"
                                        "&comment.startswith=dizazuzaviru%3Ainstall%3Ddemo%3B"
                                        "&per_page=100"}));
}

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::records_test
