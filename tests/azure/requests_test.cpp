// The Resource Manager request layer without a peer: the api-version of a path, the UUID-shaped
// names, a reply's body and failure text, the URL and token scope of a path, and the per-scope
// token cache with its refresh margin.

#include "azure/azure_arm.hpp"
#include "azure/azure_credentials.hpp"
#include "base/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::azure_arm::requests_test {
namespace {

using nlohmann::json;

// Names no provider, so on its own it takes the default api-version, 2021-04-01.
constexpr std::string_view group = "/subscriptions/s1/resourceGroups/g1";

// Plain concatenation: `rest` has to bring its own leading slash.
std::string under(std::string_view rest) {
    return std::string(group) + std::string(rest);
}

TEST(ResourceManagerRequests, NamesWhyAReplysTextIsNotJson) {
    struct Case {
        std::string text;
        // Empty when the text is readable JSON.
        std::optional<std::string> why; // its beginning
    };
    // The reasons have an order. Text of white space alone counts as empty, and bytes that are not
    // UTF-8 are named before JSON is judged, although "\xff\xfe{}" fails both. In the second such
    // case \xc3 opens a two-byte character but a quote follows it. Any complete JSON value is
    // readable, even null, while text after a complete value is not.
    const std::vector<Case> cases = {
        {"", "an empty body"},
        {" \n\t", "an empty body"},
        {"\xff\xfe{}", "a body that is not UTF-8 text"},
        {"{\"value\": [\"\xc3\"]}", "a body that is not UTF-8 text"},
        {"<html><body>hi</body></html>", "a body that is not JSON ([json.exception.parse_error"},
        {R"({"value": [{"id": "/subscriptions/s)", "a body that is not JSON ([json.exception"},
        {"{} trailing", "a body that is not JSON ("},
        {"{}", std::nullopt},
        {R"({"value": []})", std::nullopt},
        {R"("a text")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto why = unreadable(c.text);
        if (!c.why) {
            EXPECT_FALSE(why) << *why;
            continue;
        }
        ASSERT_TRUE(why);
        EXPECT_TRUE(why->starts_with(*c.why)) << *why;
    }
}

TEST(ResourceManagerRequests, ChoosesTheApiVersionByTheLastProviderNamespace) {
    struct Case {
        std::string path;
        std::string version;
    };
    // Within Microsoft.Compute the type matters as well: disks and snapshots take 2024-03-02,
    // virtual machines 2024-03-01. Letter case does not count, as the snapshot path shows, and
    // Microsoft.Web gets the same version as a path without a provider.
    const std::vector<Case> cases = {
        {std::string(group), "2021-04-01"},
        {"/subscriptions/s1/resources?$filter=tagName%20eq%20'a'", "2021-04-01"},
        {under("/providers/Microsoft.Compute/disks/d1"), "2024-03-02"},
        {under("/providers/microsoft.compute/SNAPSHOTS/s1"), "2024-03-02"},
        {under("/providers/Microsoft.Compute/virtualMachines/vm1"), "2024-03-01"},
        {under("/providers/Microsoft.Compute/virtualMachines/vm1/runCommands/r1"), "2024-03-01"},
        {under("/providers/Microsoft.Network/virtualNetworks/n1/subnets/s"), "2023-09-01"},
        {under("/providers/Microsoft.Storage/storageAccounts/a1/blobServices/default/"
               "containers/c1"),
         "2023-05-01"},
        {under("/providers/Microsoft.ManagedIdentity/userAssignedIdentities/i1"), "2023-01-31"},
        // The namespace after the last "/providers/" decides, not the resource it lies under.
        {under("/providers/Microsoft.Storage/storageAccounts/a1/providers/"
               "Microsoft.Authorization/roleAssignments/x"),
         "2022-04-01"},
        {under("/providers/Microsoft.Storage/storageAccounts/a1/providers/Microsoft.Insights/"
               "metrics?metricnames=Transactions"),
         "2023-10-01"},
        {under("/providers/Microsoft.RecoveryServices/vaults/v1/backupPolicies/p"), "2023-04-01"},
        {under("/providers/Microsoft.Web/sites/w1"), "2021-04-01"},
        // A "/providers/" that appears only in the query does not count.
        {std::string(group) + "?x=/providers/Microsoft.Network/y", "2021-04-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_version(c.path), c.version) << c.path;
    }
}

TEST(ResourceManagerRequests, DerivesTheSameVersionFourShapedNameFromTheSameText) {
    // These are the first 16 bytes of the SHA-256 of "abc" with two hex digits replaced: cfea
    // becomes 4fea for the version, and 4141 becomes a141 for the variant. A change in this
    // mapping would give existing texts new names.
    EXPECT_EQ(uuid_of("abc"), "ba7816bf-8f01-4fea-a141-40de5dae2223");
    EXPECT_EQ(uuid_of("abc"), uuid_of("abc"));
    const auto other = uuid_of("zizizoz-role-assignment-token");
    EXPECT_NE(other, uuid_of("abc"));
    ASSERT_EQ(other.size(), 36u);
    // With the dashes counted, the version digit is at index 14 and the variant digit at 19.
    EXPECT_EQ(other[14], '4');
    EXPECT_EQ(other[19], 'a');
}

TEST(ResourceManagerRequests, FoldsTheCorrelationIdIntoAFailedReply) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string correlation;
        std::string text;
        json body;
        std::string message;
    };
    const std::string long_text(500, 'x');
    // Text that is not JSON is wrapped in an error object only if the status is a failure and
    // there is an id to carry; otherwise it stays a JSON string, which error_text shows in quotes.
    // An existing error object gains the id, and the id passed in wins over one in the body: "old"
    // becomes "corr-4". An error member that is not an object is left alone and reads as "?: ".
    const std::vector<Case> cases = {
        {"plain text 502 with an id",
         502,
         "corr-1",
         "bad gateway",
         {{"error",
           {{"code", "HTTP 502"}, {"message", "bad gateway"}, {"correlationId", "corr-1"}}}},
         "HTTP 502: bad gateway (correlation corr-1)"},
        {"plain text 502 without an id", 502, "", "bad gateway", json("bad gateway"),
         "\"bad gateway\""},
        {"an empty body with an id",
         503,
         "corr-2",
         "",
         {{"error", {{"code", "HTTP 503"}, {"message", ""}, {"correlationId", "corr-2"}}}},
         "HTTP 503:  (correlation corr-2)"},
        {"Azure's error object",
         409,
         "corr-3",
         R"({"error":{"code":"Conflict","message":"busy"}})",
         {{"error", {{"code", "Conflict"}, {"message", "busy"}, {"correlationId", "corr-3"}}}},
         "Conflict: busy (correlation corr-3)"},
        {"an id replaced by the reply's",
         400,
         "corr-4",
         R"({"error":{"code":"Bad","message":"m","correlationId":"old"}})",
         {{"error", {{"code", "Bad"}, {"message", "m"}, {"correlationId", "corr-4"}}}},
         "Bad: m (correlation corr-4)"},
        {"an error member that is no object",
         400,
         "corr-5",
         R"({"error":"nope"})",
         {{"error", "nope"}},
         "?: "},
        {"a success is left as it is", 200, "corr-6", "fine", json("fine"), "\"fine\""},
        {"another JSON body is left as it is", 500, "corr-7", "[1,2]", json::array({1, 2}),
         "[1,2]"},
    };
    for (const auto& c : cases) {
        // The message is made from the body just built, so each case checks both the stored form
        // and what a reader sees.
        const auto body = reply_body(c.status, c.correlation, c.text);
        EXPECT_EQ(body, c.body) << c.name;
        EXPECT_EQ(error_text(body), c.message) << c.name;
    }
    // Only the first 400 characters of a long text are kept, whichever way it is shown.
    const auto cut = reply_body(502, "c", long_text);
    EXPECT_EQ(cut["error"]["message"], std::string(400, 'x'));
    // Here the opening quote is one of the 400 characters, so 399 x's remain and the closing quote
    // is cut off.
    EXPECT_EQ(error_text(reply_body(502, "", long_text)), "\"" + std::string(399, 'x'));
}

// A token source that counts its fetches and hands out tokens of a fixed lifetime.
class Counting final : public azure_credentials::Source {
public:
    // Keeps a reference, so the clock must outlive the source; a test that advances it also moves
    // the expiry of later tokens.
    explicit Counting(clock::Clock& clock) : clock_(clock) {}
    std::expected<azure_credentials::Token, std::string> token(std::string_view scope) override {
        // Nothing is cached here, so the count equals the requests that got past whatever cache
        // stands in front.
        ++fetches;
        return azure_credentials::Token{"tok-" + std::string(scope), clock_.now() + lifetime,
                                        "test"};
    }
    const aws_redact::Redactor& secrets() const override { return secrets_; }

    int fetches = 0;
    clock::Duration lifetime = std::chrono::hours{1};

private:
    clock::Clock& clock_;
    aws_redact::Redactor secrets_;
};

TEST(ResourceManagerRequests, SendsAWholeUrlUnchangedAndPicksItsTokenScope) {
    clock::TestClock clock;
    Counting source(clock);
    // Only URLs and scopes are computed in this test; no request goes to this address.
    const Client client("http://127.0.0.1:9", source);
    EXPECT_EQ(client.url_of(group),
              "http://127.0.0.1:9" + std::string(group) + "?api-version=2021-04-01");
    // A path that already has a query gets the version after "&" instead of "?".
    EXPECT_EQ(client.url_of(std::string(group) + "/resources?$top=5"),
              "http://127.0.0.1:9" + std::string(group)
                  + "/resources?$top=5&api-version=2021-04-01");
    const std::string blob = "https://acct.blob.core.windows.net/c?comp=list";
    // A whole URL gets no api-version, unlike a path.
    EXPECT_EQ(client.url_of(blob), blob);
    EXPECT_EQ(client.scope_of(blob), "https://storage.azure.com/.default");
    EXPECT_EQ(client.scope_of(client.url_of(group)), "http://127.0.0.1:9/.default");
    // Working out a URL or a scope must not cost a token request.
    EXPECT_EQ(source.fetches, 0);
}

TEST(ResourceManagerRequests, KeepsATokenPerScopeUntilFiveMinutesBeforeItExpires) {
    clock::TestClock clock;
    Counting source(clock);
    azure_credentials::Cached cached([&](std::string_view scope) { return source.token(scope); },
                                     clock);
    ASSERT_TRUE(cached.token("a/.default"));
    ASSERT_TRUE(cached.token("a/.default"));
    ASSERT_TRUE(cached.token("b/.default"));
    // Three calls but two scopes: the second call for "a/.default" is answered from the cache.
    EXPECT_EQ(source.fetches, 2);
    // 54 min 59 s into a one-hour token it is still sent; at 55 min it is asked for again.
    clock.advance(std::chrono::minutes{54} + std::chrono::seconds{59});
    ASSERT_TRUE(cached.token("a/.default"));
    EXPECT_EQ(source.fetches, 2);
    // At 3299 s the token had 301 s left and was kept; this second brings it to 300 s, which
    // already counts as due.
    clock.advance(std::chrono::seconds{1});
    const auto renewed = cached.token("a/.default");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(source.fetches, 3);
    // The new hour runs from the moment of renewal, not from the old token's expiry.
    EXPECT_EQ(renewed->expires_on, clock.now() + std::chrono::hours{1});

    // A failure is not kept: the next request asks again.
    int failures = 0;
    azure_credentials::Cached failing(
        [&](std::string_view) -> std::expected<azure_credentials::Token, std::string> {
            ++failures;
            return std::unexpected(std::string("down"));
        },
        clock);
    EXPECT_FALSE(failing.token("a/.default"));
    EXPECT_FALSE(failing.token("a/.default"));
    EXPECT_EQ(failures, 2);
}

} // namespace
} // namespace dizazuzaviru::azure_arm::requests_test
