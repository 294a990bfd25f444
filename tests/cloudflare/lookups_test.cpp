#include "cloudflare/fixture.hpp"
#include "cloudflare/lookups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::cloudflare::lookups_test {
namespace {

using nlohmann::json;
using testing::api_token;
using testing::base_seed;
using testing::CloudflareTest;
using testing::failure_text;
using testing::found_ids;

// The token is the secret a step names, exactly: no other secret is ever taken for it, however
// its name reads (an operator's VPN key may well be called "vpn_tunnel_psk").
TEST(CloudflareToken, IsTheSecretOfExactlyTheNameAndNoOther) {
    struct Case {
        provider::Secrets secrets;
        std::string name;
        bool client;
    };
    const Case cases[] = {
        {{{"cloudflare_token", "v1"}, {"my_cf", "v2"}}, "my_cf", true},
        {{{"cloudflare_token", "v1"}}, "cf_token", false},
        {{{"CF_TOKEN", "v1"}}, "cf_token", false},
        {{{"cloudflare_token", "v1"}}, "", false},
        {{{"vpn_tunnel_psk", "v1"}, {"cf_account", "v2"}}, "cf_api_token", false},
        {{}, "cf_api_token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client_from(c.secrets, c.name).has_value(), c.client);
    }
}

TEST_F(CloudflareTest, AClientFromTheSecretsSendsTheSecretsValueUnaltered) {
    start(base_seed());
    const provider::Secrets secrets = {{"db_password", "hunter2"}, {"tunnel_token", api_token}};
    auto chosen = client_from(secrets, "tunnel_token", client().endpoint());
    ASSERT_TRUE(chosen.has_value());
    const auto zones = chosen->zones();
    ASSERT_TRUE(zones.has_value()) << failure_text(zones);
    EXPECT_EQ(fake().requests().at(0)["headers"]["authorization"], "Bearer " + api_token);
}

TEST(CloudflareFound, ATunnelCarriesItsNameAndWithAnInstallItsTags) {
    const json tunnel = {{"id", "t-1"}, {"name", "zizizoz-demo-abc123-web"}};
    const auto plain = Cloudflare::found("acc-1", tunnel, std::nullopt);
    EXPECT_EQ(plain, (provider::Found{"acc-1/t-1",
                                      resources::Kind::tunnel,
                                      {{"dizazuzaviru:token", "zizizoz-demo-abc123-web"}}}));
    const auto install = Cloudflare::found("acc-1", tunnel, "demo-abc123");
    EXPECT_EQ(install.tags, (resources::Tags{{"dizazuzaviru:install", "demo-abc123"},
                                             {"dizazuzaviru:resource", "overlay-web"},
                                             {"dizazuzaviru:token", "zizizoz-demo-abc123-web"}}));
    // Another install's prefix gives no resource tag; a tunnel without text fields gives empties.
    const auto other = Cloudflare::found("acc-1", tunnel, "other-abc123");
    EXPECT_FALSE(other.tags.contains("dizazuzaviru:resource"));
    const auto bare = Cloudflare::found("acc-1", json{{"id", 5}}, std::nullopt);
    EXPECT_EQ(bare.id, "acc-1/");
    EXPECT_EQ(bare.tags.at("dizazuzaviru:token"), "");
}

// A tunnel's name carries its step's token after its planned name: the token tag holds what
// follows the first "_", and the step is read from the planned name alone; a name without one
// is a plan's of before tunnels carried a token, or anyone's, and carries itself.
TEST(CloudflareFound, ATunnelsTokenIsWhatItsNameCarriesAfterThePlannedName) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<std::string> step;
    };
    const Case cases[] = {
        {"zizizoz-demo-abc123-web_0a1b2c3d4e5f", "0a1b2c3d4e5f", "overlay-web"},
        {"zizizoz-demo-abc123-erp-tunnel_9f8e7d6c5b4a", "9f8e7d6c5b4a", "overlay-erp-tunnel"},
        {"zizizoz-demo-abc123-web", "zizizoz-demo-abc123-web", "overlay-web"},
        {"zizizoz-demo-abc123-web_a_b", "a_b", "overlay-web"},
        {"zizizoz-other-abc123-web_0a1b2c3d4e5f", "0a1b2c3d4e5f", std::nullopt},
        {"zizizoz-demo-abc123-web_", "", "overlay-web"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found =
            Cloudflare::found("acc-1", json{{"id", "t-1"}, {"name", c.name}}, "demo-abc123");
        EXPECT_EQ(found.tags.at("dizazuzaviru:token"), c.token);
        const auto step = found.tags.find("dizazuzaviru:resource");
        EXPECT_EQ(step == found.tags.end() ? std::nullopt : std::optional(step->second), c.step);
    }
}

TEST(CloudflareFound, ARecordsTagsAreReadBackFromItsComment) {
    struct Case {
        json comment;
        resources::Tags tags;
    };
    const Case cases[] = {
        {"dizazuzaviru:install=demo;resource=dns-a;tok=cdef01234567",
         {{"dizazuzaviru:install", "demo"},
          {"dizazuzaviru:resource", "dns-a"},
          {"dizazuzaviru:token", "cdef01234567"}}},
        {"dizazuzaviru:install=demo;junk;resource=a=b;tok=1;tok=2",
         {{"dizazuzaviru:install", "demo"},
          {"dizazuzaviru:resource", "a=b"},
          {"dizazuzaviru:token", "2"}}},
        {"note=x", {{"note", "x"}}},
        {"", {}},
        {42, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment.dump());
        const auto found =
            Cloudflare::record_found("zone-1", {{"id", "r-1"}, {"comment", c.comment}});
        EXPECT_EQ(found.id, "zone-1/r-1");
        EXPECT_EQ(found.kind, resources::Kind::tunnel_record);
        EXPECT_EQ(found.tags, c.tags);
    }
}

json two_account_seed() {
    auto seed = base_seed();
    seed["accounts"] = json::array({{{"id", "acc-1"}}, {{"id", "acc-2"}}});
    seed["zones"] = json::array(
        {{{"id", "zone-1"}, {"name", "example.org"}}, {{"id", "zone-2"}, {"name", "example.net"}}});
    seed["tunnels"] =
        json::array({{{"account", "acc-1"}, {"id", "t-a"}, {"name", "zizizoz-demo-web"}},
                     {{"account", "acc-1"}, {"id", "t-b"}, {"name", "zizizoz-other-web"}},
                     {{"account", "acc-2"}, {"id", "t-c"}, {"name", "zizizoz-demo-api"}},
                     {{"account", "acc-2"},
                      {"id", "t-d"},
                      {"name", "zizizoz-demo-old"},
                      {"deleted_at", "2024-01-01T00:00:00Z"}},
                     {{"account", "acc-2"}, {"id", "t-e"}, {"name", "shared"}}});
    const auto a = [](const std::string& zone, const std::string& id, const json& comment,
                      bool proxied = false) {
        return json{{"zone", zone},
                    {"id", id},
                    {"type", "A"},
                    {"name", id + ".example"},
                    {"content", "192.0.2.1"},
                    {"proxied", proxied},
                    {"comment", comment}};
    };
    seed["records"] = json::array(
        {a("zone-1", "r-1", "dizazuzaviru:install=other;resource=x;tok=aaaaaaaaaaaa"),
         a("zone-1", "r-2", "dizazuzaviru:install=demo;resource=dns-a;tok=short"),
         a("zone-2", "r-3", "dizazuzaviru:install=demo;resource=dns-b;tok=bbbbbbbbbbbb"),
         a("zone-2", "r-4", "dizazuzaviru:install=demo;resource=dns-c;tok=cccccccccccc", true),
         a("zone-2", "r-5", "dizazuzaviru:install=demo-2;resource=dns-a;tok=dddddddddddd")});
    return seed;
}

TEST_F(CloudflareTest, TunnelProbesFindByIdAndByNameAcrossAccounts) {
    auto& client = start(two_account_seed());
    const auto by_id = probe_by_id(client, "acc-2/t-c");
    ASSERT_TRUE(by_id.has_value() && by_id->has_value()) << failure_text(by_id);
    EXPECT_EQ(**by_id, (provider::Found{"acc-2/t-c",
                                        resources::Kind::tunnel,
                                        {{"dizazuzaviru:token", "zizizoz-demo-api"}}}));
    const auto deleted = probe_by_id(client, "acc-2/t-d");
    ASSERT_TRUE(deleted.has_value()) << failure_text(deleted);
    EXPECT_FALSE(deleted->has_value());

    const auto before = fake().requests().size();
    const auto no_slash = probe_by_id(client, "t-c");
    ASSERT_TRUE(no_slash.has_value()) << failure_text(no_slash);
    EXPECT_FALSE(no_slash->has_value());
    EXPECT_EQ(fake().requests().size(), before);

    const auto by_name = probe_by_name(client, "shared");
    ASSERT_TRUE(by_name.has_value() && by_name->has_value()) << failure_text(by_name);
    EXPECT_EQ((*by_name)->id, "acc-2/t-e");
    const auto none = probe_by_name(client, "nothing");
    ASSERT_TRUE(none.has_value()) << failure_text(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(CloudflareTest, ListForInstallGathersLiveTunnelsOfEveryAccount) {
    auto& client = start(two_account_seed());
    const auto listed = list_for_install(client, "demo");
    ASSERT_TRUE(listed.has_value()) << failure_text(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], (provider::Found{"acc-1/t-a",
                                             resources::Kind::tunnel,
                                             {{"dizazuzaviru:install", "demo"},
                                              {"dizazuzaviru:resource", "overlay-web"},
                                              {"dizazuzaviru:token", "zizizoz-demo-web"}}}));
    EXPECT_EQ((*listed)[1].id, "acc-2/t-c");
    EXPECT_EQ((*listed)[1].tags.at("dizazuzaviru:resource"), "overlay-api");
}

TEST_F(CloudflareTest, RecordLookupsFollowTheOwnerComment) {
    auto& client = start(two_account_seed());
    const auto listed = list_records_for_install(client, "demo");
    ASSERT_TRUE(listed.has_value()) << failure_text(listed);
    // Not the proxied record, not install "demo-2", not another install's.
    EXPECT_EQ(found_ids(*listed), (std::vector<std::string>{"zone-1/r-2", "zone-2/r-3"}));
    EXPECT_EQ((*listed)[1].tags, (resources::Tags{{"dizazuzaviru:install", "demo"},
                                                  {"dizazuzaviru:resource", "dns-b"},
                                                  {"dizazuzaviru:token", "bbbbbbbbbbbb"}}));

    // By token: the tail of a long token, and a short token whole.
    const auto long_token = probe_record_by_token(client, "0123456789ab-bbbbbbbbbbbb");
    ASSERT_TRUE(long_token.has_value() && long_token->has_value()) << failure_text(long_token);
    EXPECT_EQ((*long_token)->id, "zone-2/r-3");
    const auto short_token = probe_record_by_token(client, "short");
    ASSERT_TRUE(short_token.has_value() && short_token->has_value()) << failure_text(short_token);
    EXPECT_EQ((*short_token)->id, "zone-1/r-2");
    const auto unknown = probe_record_by_token(client, "zzzzzzzzzzzzzzzz");
    ASSERT_TRUE(unknown.has_value()) << failure_text(unknown);
    EXPECT_FALSE(unknown->has_value());

    const auto by_id = probe_record_by_id(client, "zone-2/r-3");
    ASSERT_TRUE(by_id.has_value() && by_id->has_value()) << failure_text(by_id);
    EXPECT_EQ(**by_id, (*listed)[1]);
    const auto gone = probe_record_by_id(client, "zone-2/r-404");
    ASSERT_TRUE(gone.has_value()) << failure_text(gone);
    EXPECT_FALSE(gone->has_value());
    const auto before = fake().requests().size();
    const auto no_slash = probe_record_by_id(client, "r-3");
    ASSERT_TRUE(no_slash.has_value()) << failure_text(no_slash);
    EXPECT_FALSE(no_slash->has_value());
    EXPECT_EQ(fake().requests().size(), before);
}

// A tunnel's CNAME is found by the owner comment its create wrote, as a direct record is, so the
// installation's listing holds it whatever the tunnel's configuration names now; a CNAME of
// another installation, or one without an owner comment, is not listed.
TEST_F(CloudflareTest, ATunnelsCnameIsListedByItsOwnerComment) {
    auto seed = two_account_seed();
    const auto cname = [](const std::string& id, const json& comment) {
        return json{{"zone", "zone-2"},
                    {"id", id},
                    {"type", "CNAME"},
                    {"name", id + ".example.net"},
                    {"content", "t-c.cfargotunnel.com"},
                    {"proxied", true},
                    {"comment", comment}};
    };
    seed["records"] = json::array(
        {cname("c-1", "dizazuzaviru:install=demo;resource=overlay-api;tok=o-demo-api"),
         cname("c-2", "dizazuzaviru:install=other;resource=overlay-api;tok=o-other-api"),
         cname("c-3", nullptr)});
    auto& client = start(seed);
    const auto listed = list_records_for_install(client, "demo");
    ASSERT_TRUE(listed.has_value()) << failure_text(listed);
    EXPECT_EQ(*listed, (std::vector<provider::Found>{{"zone-2/c-1",
                                                      resources::Kind::tunnel_record,
                                                      {{"dizazuzaviru:install", "demo"},
                                                       {"dizazuzaviru:resource", "overlay-api"},
                                                       {"dizazuzaviru:token", "o-demo-api"}}}}));
}

TEST_F(CloudflareTest, AFailedRequestEndsALookupAndIsNeverNone) {
    auto seed = two_account_seed();
    seed["faults"] = json::array({{{"path_prefix", "/accounts/acc-2/cfd_tunnel"},
                                   {"times", -1},
                                   {"status", 502},
                                   {"body", "bad gateway"}},
                                  {{"path_prefix", "/zones/zone-2/dns_records"},
                                   {"times", -1},
                                   {"status", 500},
                                   {"body", ""}}});
    auto& client = start(seed);
    const auto tunnels = list_for_install(client, "demo");
    ASSERT_FALSE(tunnels.has_value());
    EXPECT_EQ(tunnels.error().text(), "cloudflare GET cfd_tunnel tunnel: HTTP 502 from "
                                          + fake().host() + ": no error text in the reply");
    const auto by_name = probe_by_name(client, "shared");
    EXPECT_FALSE(by_name.has_value());
    const auto records = list_records_for_install(client, "demo");
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().text(), "cloudflare GET dns_records tunnel: HTTP 500 from "
                                          + fake().host() + ": no error text in the reply");
    EXPECT_FALSE(probe_record_by_token(client, "nothing-here").has_value());
}

// What a census and a teardown find of an installation is read from every page of every listing
// (accounts, the tunnels of each, zones, the records of each), whether the replies count their
// pages in "total_pages", only in "total_count", or not at all (a full page is followed then).
TEST_F(CloudflareTest, TheInstallationsListingsReadEveryPageHoweverThePagesAreCounted) {
    json seed = base_seed();
    seed["accounts"] = json::array();
    seed["zones"] = json::array();
    seed["tunnels"] = json::array();
    seed["records"] = json::array();
    std::vector<std::string> tunnel_ids;
    std::vector<std::string> record_ids;
    for (int n = 1; n <= 3; ++n) {
        const auto account = fmt::format("acc-{}", n);
        const auto zone = fmt::format("zone-{}", n);
        seed["accounts"].push_back({{"id", account}});
        seed["zones"].push_back({{"id", zone}, {"name", fmt::format("z{}.example.org", n)}});
        seed["tunnels"].push_back({{"account", account}, {"id", "other"}, {"name", "other-web"}});
        seed["records"].push_back(testkit::foreign_record("other", "A", "x", "192.0.2.9", zone));
        for (int i = 1; i <= 2; ++i) {
            const auto id = fmt::format("t{}{}", n, i);
            seed["tunnels"].push_back({{"account", account},
                                       {"id", id},
                                       {"name", fmt::format("zizizoz-demo-w{}{}", n, i)}});
            tunnel_ids.push_back(account + "/" + id);
            const auto record = fmt::format("r{}{}", n, i);
            seed["records"].push_back(
                {{"zone", zone},
                 {"id", record},
                 {"type", "A"},
                 {"name", fmt::format("db{}.z{}.example.org", i, n)},
                 {"content", "192.0.2.1"},
                 {"comment",
                  fmt::format("dizazuzaviru:install=demo;resource=d{};tok=tok-{}", i, record)}});
            record_ids.push_back(zone + "/" + record);
        }
    }
    struct Case {
        std::string name;
        json paging;
        std::size_t requests; // of the two listings
    };
    // One item a page: 3 pages of accounts, 3 of each account's tunnels, 3 of zones, 2 of each
    // zone's records of the installation and one (empty) of its CNAMEs. Without counts the fake
    // serves the pages of 50 or 100 asked for, and a page that is not full is the last.
    const std::vector<Case> cases = {
        {"total_pages", {{"max_per_page", 1}}, 3 + 9 + 3 + 6 + 3},
        {"total_count alone",
         {{"max_per_page", 1}, {"result_info", "no_total_pages"}},
         3 + 9 + 3 + 6 + 3},
        {"no result_info", {{"result_info", "none"}}, 1 + 3 + 1 + 3 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed["paging"] = c.paging;
        auto& client = start(seed);
        const auto tunnels = list_for_install(client, "demo");
        ASSERT_TRUE(tunnels.has_value()) << failure_text(tunnels);
        EXPECT_EQ(found_ids(*tunnels), tunnel_ids);
        const auto records = list_records_for_install(client, "demo");
        ASSERT_TRUE(records.has_value()) << failure_text(records);
        EXPECT_EQ(found_ids(*records), record_ids);
        EXPECT_EQ(fake().requests().size(), c.requests);
        // The lookups by name and by token reach the last account and the last zone.
        const auto named = probe_by_name(client, "zizizoz-demo-w32");
        ASSERT_TRUE(named.has_value() && named->has_value()) << failure_text(named);
        EXPECT_EQ((*named)->id, "acc-3/t32");
        const auto tokened = probe_record_by_token(client, "tok-r32");
        ASSERT_TRUE(tokened.has_value() && tokened->has_value()) << failure_text(tokened);
        EXPECT_EQ((*tokened)->id, "zone-3/r32");
    }
}

// A peer that answers every page asked for with the first page again (its "result_info" saying
// page 1 of 2) would have each listing read the same page for ever: every paged listing, and
// every look-up by name, refuses the second reply, after two requests, and hands out nothing of
// the first.
TEST_F(CloudflareTest, EveryListingRefusesAReplyThatIsThePageJustRead) {
    struct Listing {
        std::string name;
        std::string path_prefix;
        std::string query;
        std::string op;
        std::function<std::optional<std::string>(Cloudflare&)> run;
    };
    const auto failure_of = [](const auto& result) -> std::optional<std::string> {
        if (result.has_value()) {
            return std::nullopt;
        }
        return result.error().text();
    };
    const std::vector<Listing> listings = {
        {"zones", "/zones", "per_page=50", "cloudflare GET zones",
         [&](Cloudflare& c) { return failure_of(c.zones()); }},
        {"accounts", "/accounts", "per_page=50", "cloudflare GET accounts",
         [&](Cloudflare& c) { return failure_of(c.accounts()); }},
        {"an account's tunnels", "/accounts/acc-1/cfd_tunnel", "is_deleted=false",
         "cloudflare GET cfd_tunnel",
         [&](Cloudflare& c) { return failure_of(c.tunnels_with_prefix("acc-1", "zizizoz-")); }},
        {"a zone's records", "/zones/zone-1/dns_records", "comment.startswith",
         "cloudflare GET dns_records",
         [&](Cloudflare& c) {
             return failure_of(c.direct_records_with_comment("zone-1", "dizazuzaviru:"));
         }},
        {"a tunnel by its name", "/accounts/acc-1/cfd_tunnel", "name=", "cloudflare GET cfd_tunnel",
         [&](Cloudflare& c) { return failure_of(c.tunnel_by_name("acc-1", "zizizoz-x")); }},
        {"a zone by its name", "/zones", "name=", "cloudflare GET zones",
         [&](Cloudflare& c) { return failure_of(c.zone_id("example.org")); }},
        {"a zone's CNAMEs of a name", "/zones/zone-1/dns_records",
         "name=", "cloudflare GET dns_records",
         [&](Cloudflare& c) { return failure_of(c.dns_records("zone-1", "app.example.org")); }},
    };
    for (const auto& listing : listings) {
        SCOPED_TRACE(listing.name);
        auto seed = base_seed();
        seed["faults"] = json::array({{{"method", "GET"},
                                       {"path_prefix", listing.path_prefix},
                                       {"query_contains", listing.query},
                                       {"times", -1},
                                       {"status", 200},
                                       {"json",
                                        {{"success", true},
                                         {"result", {{{"id", "x-1"}, {"name", "zizizoz-x"}}}},
                                         {"result_info",
                                          {{"page", 1},
                                           {"per_page", 1},
                                           {"count", 1},
                                           {"total_count", 2},
                                           {"total_pages", 2}}}}}}});
        auto& client = start(seed);
        const auto failure = listing.run(client);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->starts_with(listing.op)) << *failure;
        EXPECT_NE(failure->find("page 2 was asked for and the reply is page 1"), std::string::npos)
            << *failure;
        EXPECT_EQ(fake().requests().size(), 2u);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::lookups_test
