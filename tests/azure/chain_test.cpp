// The Azure sign-in chain against the fake's sign-in endpoints: each source in its order, the
// Azure CLI through a stub `az` of the test's own, the per-scope cache, and failure texts that
// name the source and never a secret. No case lets the chain reach the metadata address: the
// metadata setting points at the fake or at a loopback port that refuses.

#include "azure/azure_chain.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "support/azure_suite.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::azure_chain::chain_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests share the suite's fake and clear its log before they count requests, while the clock,
// directory and port belong to the fixture. The chain follows later advances of this clock, so the
// clock has to outlive each chain; chains are locals of the test bodies and are destroyed first.
class ChainAgainstAzureFake : public testkit::AzureFakeSuite {
protected:
    // The fake's expiries are moments of the real clock, so the chain's clock starts there.
    clock::TestClock clock{
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    // Whole seconds since the epoch, the unit in which the CLI reply states expires_on.
    std::int64_t now_seconds() {
        return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    }
    testkit::TempDir dir;
    testkit::HeldPort refusing{false};

    // Nothing set up but a PATH without `az` and a metadata service that refuses at once.
    std::map<std::string, std::string> bare() const {
        // Nothing is in dir/bin until stub_az writes there, so the same settings serve both the
        // tests without `az` and those with it.
        return {
            {"PATH", (dir / "bin").string()},
            {std::string(metadata_setting), fmt::format("http://127.0.0.1:{}", refusing.number())}};
    }
    // An entry in `more` replaces the one from bare(). A case that sets the metadata setting to
    // the fake's URL thereby drops the refusing port.
    std::map<std::string, std::string> with(std::map<std::string, std::string> more) const {
        auto out = bare();
        for (auto& [k, v] : more) {
            out[k] = v;
        }
        return out;
    }
    // Returns null after recording a failure, since gtest's ASSERT macros need a function that
    // returns void. Callers therefore have to assert the pointer before they use it.
    std::unique_ptr<Chain> chain(const std::map<std::string, std::string>& vars) {
        auto made = Chain::make({.env = env::from_map(vars), .clock = clock});
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? std::move(*made) : nullptr;
    }
    // An `az` on the chain's PATH that records its arguments, one a line, and runs `body`.
    fs::path stub_az(const std::string& body) {
        // printf repeats its format for each argument, so an argument with spaces stays on one
        // line: `az a "b c"` records "a\nb c\n". The redirection truncates the file, which thus
        // holds the latest run only and does not exist before the first.
        const auto args = dir / "az-args";
        const auto script = dir.write("bin/az", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > "
                                                            "'{}'\n{}\n",
                                                            args.string(), body));
        // The stub has to be executable to be started from PATH.
        fs::permissions(script, fs::perms::owner_all);
        return args;
    }
    // The texts that no failure message may hold. A secret added to the fake's settings is covered
    // by the failure test only once it is listed here.
    std::vector<std::string> secrets() const {
        return {fake().client_secret(), fake().federated_token(), fake().identity_header()};
    }
};

TEST_F(ChainAgainstAzureFake, TakesTheFirstSourceThatIsSetUpAndAsksNothingBeforeTheFirstToken) {
    // A port number of 0 would mean that no port is held, and the metadata setting in bare() would
    // then not be an address that refuses.
    ASSERT_GT(refusing.number(), 0);
    const std::map<std::string, std::string> secret = {
        {"AZURE_AUTHORITY_HOST", fake().url()},
        {"AZURE_TENANT_ID", fake().tenant()},
        {"AZURE_CLIENT_ID", fake().client_id()},
        {"AZURE_CLIENT_SECRET", fake().client_secret()}};
    const std::map<std::string, std::string> federated = {
        {"AZURE_AUTHORITY_HOST", fake().url()},
        {"AZURE_TENANT_ID", fake().tenant()},
        {"AZURE_CLIENT_ID", fake().client_id()},
        {"AZURE_FEDERATED_TOKEN_FILE", fake().federated_token_file()}};
    const std::map<std::string, std::string> identity = {
        {"IDENTITY_ENDPOINT", fake().identity_endpoint()},
        {"IDENTITY_HEADER", fake().identity_header()}};
    // insert keeps the first value of a repeated key. The secret and federated sets share three
    // keys with equal values, so merging them gives five entries and loses nothing.
    auto merged = [](std::vector<std::map<std::string, std::string>> parts) {
        std::map<std::string, std::string> out;
        for (const auto& part : parts) {
            out.insert(part.begin(), part.end());
        }
        return out;
    };
    // `source` is the name under which the fake logs the request, `label` the name the chain puts
    // on the token; the two are checked separately.
    struct Case {
        std::string name;
        std::map<std::string, std::string> vars;
        std::string source;
        std::string label;
    };
    // The first three cases set up at least two sources each, so a pass shows which one wins and
    // not merely that one works. Each case drops the winner of the one before.
    const std::vector<Case> cases = {
        {"the client secret before all the others", merged({secret, federated, identity}), "secret",
         "environment client secret"},
        {"workload identity before a managed identity", merged({federated, identity}), "assertion",
         "workload identity"},
        {"the identity endpoint before the metadata service",
         merged({identity, {{std::string(metadata_setting), fake().metadata_url()}}}), "identity",
         "managed identity"},
        {"the metadata service when nothing else is set up",
         {{std::string(metadata_setting), fake().metadata_url()}},
         "imds",
         "managed identity"},
    };
    for (const auto& c : cases) {
        // Clearing comes before the chain is made, so the log checked next can only hold requests
        // caused by making it.
        fake().clear();
        auto made = chain(with(c.vars));
        ASSERT_TRUE(made) << c.name;
        EXPECT_TRUE(fake().token_requests().empty()) << c.name;
        const auto token = made->token(fake().arm_scope());
        ASSERT_TRUE(token) << c.name << ": " << token.error();
        const auto asked = fake().token_requests();
        // Exactly one request: a chain that also tried a lower source would log two even if it
        // returned the right token.
        ASSERT_EQ(asked.size(), 1u) << c.name;
        EXPECT_EQ(asked[0]["source"], c.source) << c.name;
        EXPECT_EQ(asked[0]["status"], 200) << c.name;
        // Ties the returned token to the logged reply, so a value from anywhere else would not
        // pass.
        EXPECT_EQ(asked[0]["access_token"], token->value) << c.name;
        EXPECT_EQ(token->source, c.label) << c.name;
        EXPECT_GT(token->expires_on, clock.now()) << c.name;
    }
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ChainAgainstAzureFake, KeepsOneTokenPerScopeAndAsksAgainNearItsExpiry) {
    fake().clear();
    auto made = chain(with({{"AZURE_AUTHORITY_HOST", fake().url()},
                            {"AZURE_TENANT_ID", fake().tenant()},
                            {"AZURE_CLIENT_ID", fake().client_id()},
                            {"AZURE_CLIENT_SECRET", fake().client_secret()}}));
    ASSERT_TRUE(made);
    const std::string storage = "https://storage.azure.com/.default";
    // Six calls over two scopes, interleaved so that a cache with room for a single token would
    // fetch each time.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(made->token(fake().arm_scope()));
        ASSERT_TRUE(made->token(storage));
    }
    // Comparing the whole map also shows that no other scope was asked for.
    EXPECT_EQ(fake().token_counts(),
              (std::map<std::string, int>{{fake().arm_scope(), 1}, {storage, 1}}));
    // The fake's tokens live 3599 s: 5 min before that the next request asks again.
    clock.advance(std::chrono::seconds{3599 - 300});
    // The clock has moved 3299 s, which leaves 300 s of the token's life. The margin includes that
    // exact second, so this call must fetch.
    ASSERT_TRUE(made->token(fake().arm_scope()));
    EXPECT_EQ(fake().token_counts()[fake().arm_scope()], 2);
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ChainAgainstAzureFake, RunsTheAzureCliWithoutAShellWhenNoOtherSourceAnswers) {
    // Taken from the chain's clock, so that the stub's token lies an hour ahead, within the range
    // the chain accepts.
    const auto expires = now_seconds() + 3600;
    // Doubled braces are fmt's escape for single ones, and the outer single quotes keep the JSON's
    // double quotes intact when the stub's shell runs echo.
    const auto args = stub_az(fmt::format(R"(echo '{{"accessToken": "cli-token-7f3a9c2e51", )"
                                          R"("expires_on": {}, "tokenType": "Bearer"}}')",
                                          expires));
    // With no sign-in variables set and a metadata port that refuses, both earlier kinds of source
    // pass and the CLI is reached.
    auto made = chain(bare());
    ASSERT_TRUE(made);
    const std::string scope = "https://management.azure.com/.default";
    const auto token = made->token(scope);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->value, "cli-token-7f3a9c2e51");
    EXPECT_EQ(token->source, "Azure CLI");
    EXPECT_EQ(token->expires_on, clock::TimePoint{std::chrono::seconds{expires}});
    // Pins the exact argument list. The scope takes one line, so it arrived as a single argument.
    EXPECT_EQ(testkit::slurp(args),
              "account\nget-access-token\n--output\njson\n--scope\n" + scope + "\n");
    // The token is kept: the CLI runs once per scope.
    fs::remove(args);
    // The record of the first run has just been deleted and the stub writes it anew on each run,
    // so its absence afterwards shows that `az` was not started.
    ASSERT_TRUE(made->token(scope));
    EXPECT_FALSE(fs::exists(args));
}

TEST_F(ChainAgainstAzureFake, NamesTheSourceThatFailedAndNeverASecret) {
    // A distinctive text that secrets() does not list, so the loop below searches for it
    // separately.
    const std::string wrong = "wrong-secret-5d1e0b77c3";
    // An empty `az` means that no stub is written. `begins` pins which source the error names
    // first, and `holds` lists fragments that must occur anywhere in it.
    struct Case {
        std::string name;
        std::map<std::string, std::string> vars;
        std::string az;
        std::string begins;
        std::vector<std::string> holds;
    };
    // Two outcomes are told apart. A source that is set up but fails ends the chain, and the error
    // begins with its label, as in the first three cases. When every source passes, the error
    // begins with "no credential in the chain" and gives each one's reason; a refusing metadata
    // port and a CLI that exits 1 both count as passing.
    const std::vector<Case> cases = {
        {"a refused client secret ends the chain",
         {{"AZURE_AUTHORITY_HOST", fake().url()},
          {"AZURE_TENANT_ID", fake().tenant()},
          {"AZURE_CLIENT_ID", fake().client_id()},
          {"AZURE_CLIENT_SECRET", wrong}},
         "",
         "environment client secret: ",
         {"answered HTTP 401: invalid_client"}},
        {"a federated token file that is not there",
         {{"AZURE_AUTHORITY_HOST", fake().url()},
          {"AZURE_TENANT_ID", fake().tenant()},
          {"AZURE_CLIENT_ID", fake().client_id()},
          {"AZURE_FEDERATED_TOKEN_FILE", (dir / "no-such-file").string()}},
         "",
         "workload identity: AZURE_FEDERATED_TOKEN_FILE ",
         {"cannot be read"}},
        {"an identity endpoint that refuses the header",
         {{"IDENTITY_ENDPOINT", fake().identity_endpoint()}, {"IDENTITY_HEADER", wrong}},
         "",
         "managed identity: ",
         {"answered HTTP 401"}},
        {"every source passed",
         {},
         "",
         "no credential in the chain: ",
         {"environment: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET are not all set",
          "managed identity: 127.0.0.1:", "Azure CLI: az is not on PATH"}},
        {"a CLI that is not signed in passes too",
         {},
         "echo \"ERROR: Please run 'az login' to setup account.\" >&2; exit 1",
         "no credential in the chain: ",
         {"Azure CLI: az account get-access-token exited 1: ERROR: Please run 'az login' to "
          "setup account."}},
    };
    for (const auto& c : cases) {
        // Removes the stub of an earlier case, so that the outcome does not depend on the order of
        // the table. Removing a file that does not exist is no error.
        fs::remove(dir / "bin/az");
        if (!c.az.empty()) {
            stub_az(c.az);
        }
        auto made = chain(with(c.vars));
        ASSERT_TRUE(made) << c.name;
        const auto token = made->token(fake().arm_scope());
        // error() may only be read when there is no value, so this has to end the test rather than
        // merely record a failure.
        ASSERT_FALSE(token) << c.name;
        EXPECT_TRUE(token.error().starts_with(c.begins)) << c.name << ": " << token.error();
        for (const auto& part : c.holds) {
            EXPECT_NE(token.error().find(part), std::string::npos)
                << c.name << ": " << token.error();
        }
        // All the fake's secrets are searched for in every case, including those the case did not
        // set.
        for (const auto& secret : secrets()) {
            EXPECT_EQ(token.error().find(secret), std::string::npos) << c.name;
        }
        EXPECT_EQ(token.error().find(wrong), std::string::npos) << c.name << ": " << token.error();
    }
}

TEST(AzureChain, RefusesAPlainHttpSignInHostThatIsNotLoopbackAndSendsNothing) {
    clock::TestClock clock;
    // Each setting stands alone and is refused by make() itself, before there is a chain that
    // could send anything. The last entry is not a URL: a helper bound of 0 is refused in the same
    // way, with the setting's name in the error.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"AZURE_AUTHORITY_HOST", "http://login.example.com"},
             {"IDENTITY_ENDPOINT", "http://identity.example.com/token"},
             {std::string(metadata_setting), "http://10.1.2.3"},
             {std::string(child::helper_bound_setting), "0"}}) {
        const auto made = Chain::make({.env = env::from_map({{name, value}}), .clock = clock});
        ASSERT_FALSE(made) << name;
        EXPECT_NE(made.error().find(name), std::string::npos) << made.error();
    }
}

// The local time the Azure CLI's older "expiresOn" writes for a moment.
std::string cli_local_time(std::int64_t seconds) {
    // The text carries no zone, so it names the same moment only if its reader uses the process's
    // local zone, as localtime_r does here.
    const std::time_t time = seconds;
    std::tm parts{};
    ::localtime_r(&time, &parts);
    // The result takes 26 characters and the terminator, for example "2023-11-14 22:13:20.000000"
    // in UTC.
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000000", &parts);
    return text;
}

// Every source's expiry, as a number or a text, from far out of range to just within it: a
// count that the clock's arithmetic cannot hold, or one not after now or more than a year
// ahead, is refused by its source without touching that arithmetic, and the token is not used.
TEST(AzureChain, ATokenExpiryOutOfRangeIsRefusedByItsSource) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    clock::TestClock clock;
    const std::int64_t now = 1'700'000'000;
    // The expected expiries below are computed from `now`, so a test clock that starts elsewhere
    // has to stop the test here.
    ASSERT_EQ(clock.now(), clock::TimePoint{std::chrono::seconds{now}});
    // 31,536,000 s, the longest life accepted. The limit itself passes and one second more is
    // refused, for both expires_in and expires_on.
    const std::int64_t year = 365 * 24 * 3600;
    struct Case {
        std::string source; // "host", "identity" or "cli"
        json reply;         // the reply's members besides its token
        // Empty when the source must refuse the token.
        std::optional<std::int64_t> expires;
    };
    // Added to `now`, an expires_in of this size would overflow a signed 64-bit count of seconds,
    // so the range check has to come before the sum.
    const json max = std::numeric_limits<std::int64_t>::max();
    const json min = std::numeric_limits<std::int64_t>::min();
    // Does not fit a signed 64-bit integer: a plain conversion would wrap it to -1 and lose the
    // real size.
    const json unsigned_max = std::numeric_limits<std::uint64_t>::max();
    // Each reply holds exactly one member, because the refusal check below takes the first key as
    // the name the error must mention. Numbers and texts are both listed since a reply may write
    // its expiry either way.
    const std::vector<Case> cases = {
        {"host", {{"expires_in", 3599}}, now + 3599},
        {"host", {{"expires_in", "3599"}}, now + 3599},
        {"host", {{"expires_in", year}}, now + year},
        {"host", {{"expires_in", year + 1}}, {}},
        {"host", {{"expires_in", 0}}, {}},
        {"host", {{"expires_in", -60}}, {}},
        {"host", {{"expires_in", max}}, {}},
        {"host", {{"expires_in", unsigned_max}}, {}},
        {"host", {{"expires_in", "99999999999999999999"}}, {}},
        {"host", {{"expires_in", 1e30}}, {}},
        {"host", {{"expires_on", now + 3600}}, now + 3600},
        {"host", {{"expires_on", std::to_string(now + 3600)}}, now + 3600},
        {"host", {{"expires_on", now + year}}, now + year},
        {"host", {{"expires_on", now + year + 1}}, {}},
        {"host", {{"expires_on", now}}, {}},
        {"host", {{"expires_on", now - 1000}}, {}},
        {"host", {{"expires_on", max}}, {}},
        {"host", {{"expires_on", min}}, {}},
        {"host", {{"expires_on", "-9223372036854775808"}}, {}},
        {"identity", {{"expires_on", std::to_string(now + 86400)}}, now + 86400},
        {"identity", {{"expires_on", "9223372036854775807"}}, {}},
        {"identity", {{"expires_in", max}}, {}},
        {"cli", {{"expires_on", now + 3600}}, now + 3600},
        {"cli", {{"expires_on", max}}, {}},
        {"cli", {{"expires_on", min}}, {}},
        {"cli", {{"expiresOn", cli_local_time(now + 3600)}}, now + 3600},
        {"cli", {{"expiresOn", cli_local_time(now - 3600)}}, {}},
        {"cli", {{"expiresOn", "9999-12-31 23:59:59.000000"}}, {}},
    };
    // One route of the fake per case, each answering with that case's reply.
    json routes = json::array();
    // The index goes into both the path and the token, so a returned token shows which reply it
    // came from. A cli case gets a route too, but none of its settings point there.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json reply = cases[i].reply;
        reply["access_token"] = fmt::format("token-{}-5e1f0a", i);
        const auto path = cases[i].source == "host" ? fmt::format("/case{}/oauth2/v2.0/token", i)
                                                    : fmt::format("/identity{}", i);
        // The inner braces build a list with one object, {"json": reply}.
        routes.push_back({{"path", path}, {"replies", {{{"json", reply}}}}});
    }
    const testkit::HttpFake fake(json{{"routes", routes}});
    const testkit::TempDir dir;
    const testkit::HeldPort refusing(false);
    ASSERT_GT(refusing.number(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.source + " " + c.reply.dump());
        const auto value = fmt::format("token-{}-5e1f0a", i);
        // The PATH holds no `az` and the metadata port refuses, so a source named in the case is
        // the only one that can answer over HTTP.
        std::map<std::string, std::string> vars = {
            {"PATH", (dir / "bin").string()},
            {std::string(metadata_setting), fmt::format("http://127.0.0.1:{}", refusing.number())}};
        std::string label = "Azure CLI";
        if (c.source == "host") {
            vars["AZURE_AUTHORITY_HOST"] = fake.url("");
            // The tenant becomes the first path segment of the token request: case 3 asks
            // /case3/oauth2/v2.0/token, the route made for it above.
            vars["AZURE_TENANT_ID"] = fmt::format("case{}", i);
            vars["AZURE_CLIENT_ID"] = "client";
            vars["AZURE_CLIENT_SECRET"] = "client-secret-7a0c";
            label = "environment client secret";
        } else if (c.source == "identity") {
            vars["IDENTITY_ENDPOINT"] = fake.url(fmt::format("/identity{}", i));
            vars["IDENTITY_HEADER"] = "identity-header-2b9d";
            label = "managed identity";
        }
        // The CLI spells its member accessToken, where the HTTP replies have access_token.
        json printed = c.reply;
        printed["accessToken"] = value;
        // `run` stands in for starting `az` and answers in every case, not only the cli ones. A
        // chain that moved on after a refused expiry would therefore reach the CLI, and the label
        // checked below would be wrong.
        auto made = Chain::make({.env = env::from_map(vars),
                                 .clock = clock,
                                 .run = [printed](const std::vector<std::string>&)
                                     -> std::expected<ProgramOutput, std::string> {
                                     ProgramOutput output;
                                     output.out = printed.dump();
                                     return output;
                                 }});
        ASSERT_TRUE(made) << made.error();
        const auto token = (*made)->token("https://management.azure.com/.default");
        // Every case is checked, so that each one reaches the chain's arithmetic.
        if (c.expires) {
            EXPECT_TRUE(token) << token.error();
            // Goes on to the next case instead of ending the test; without it the lines below
            // would read a token that is not there.
            if (!token) {
                continue;
            }
            EXPECT_EQ(token->value, value);
            EXPECT_EQ(token->source, label);
            EXPECT_EQ(token->expires_on, clock::TimePoint{std::chrono::seconds{*c.expires}});
        } else {
            EXPECT_FALSE(token) << token->expires_on.time_since_epoch().count();
            if (token) {
                continue;
            }
            // The reply's only member, so expires_in from the sign-in host must give an error that
            // begins "environment client secret: the token's expires_in ".
            const auto member = c.reply.begin().key();
            EXPECT_TRUE(
                token.error().starts_with(fmt::format("{}: the token's {} ", label, member)))
                << token.error();
            EXPECT_NE(token.error().find("; the token was not used"), std::string::npos)
                << token.error();
            // The refused token's own text must stay out of the error.
            EXPECT_EQ(token.error().find(value), std::string::npos) << token.error();
        }
    }
}

} // namespace
} // namespace dizazuzaviru::azure_chain::chain_test
