// Overlays as an operator hands them in: `validate` of the document, and `advise` with it,
// from a file or inside the needs, offline from a copy of the example price cache.
#include "support/overlays.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::overlay_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testoverlays::question;
using testoverlays::row;

// Set at build time; the fixture copies examples/prices from under this root, so the runs never
// work on the source tree's own cache.
const std::string source = DIZAZUZAVIRU_SOURCE_DIR;
// A distinctive text, so that a plain substring search over output and files finds a leak without
// matching anything else by chance.
const std::string secret = "cf-TOKEN-9f8e7d6c5b4a-never-shown";

// Gives a test its own directory with a private copy of the price cache, and runs advise against
// that copy. The home and store directories are named to the tool but not created here, so a test
// can tell afterwards whether a run made them.
struct Advice {
    // Must stay declared before cache: members are initialised in order of declaration, and cache
    // is built from this path.
    TempDir dir;
    fs::path cache;

    Advice() : cache(dir / "prices") {
        fs::copy(fs::path(source) / "examples" / "prices", cache, fs::copy_options::recursive);
    }

    // Puts the verb first and the offline flag and the cache last, so callers pass just the needs
    // file and their own options. A test that wants another cache has to call run_tool itself.
    Outcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "advise");
        args.insert(args.end(), {"--offline", "--price-cache", cache.string()});
        return run_tool({.args = args,
                         .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                 {"HOME", (dir / "home").string()},
                                 {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                 {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                 {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}}});
    }
};

// The refusal cases below each start from this same document, so its validity is what lets them
// blame their single change.
TEST(OverlayValidate, TheExampleIsValid) {
    const auto r = run_tool({.args = {"validate", testoverlays::example_path}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "overlay/v1: valid\n");
    EXPECT_EQ(r.status, 0);
}

TEST(OverlayValidate, BadOverlaysAreRefusedWithTheirMessage) {
    struct Case {
        std::string name;
        // Edits a fresh copy of the valid example in place; it should break one rule, since the
        // run is compared with one message.
        std::function<void(json&)> change;
        // The text after the common prefix, compared in full, so a change of wording in the tool
        // has to be made here too.
        std::string message;
    };
    // Limits are tried one step past their edge: 16385 bytes against 16384, 3601 seconds against
    // 3600, 86401 against 86400, 129 bytes against 128. The record named "ERP.example.com." must
    // still clash with the tunnel's "erp.example.com", so case and the final dot do not count when
    // hosts are compared.
    const std::vector<Case> cases = {
        {"duplicate ids", [](json& o) { row(o, "erp-documents")["id"] = "erp-sidecar"; },
         "resource id \"erp-sidecar\" appears twice; each resource of an overlay has its own id"},
        {"question of an unknown kind",
         [](json& o) { question(o, "public_host")["kind"] = "String"; },
         "$.questions[1].kind: must be one of [\"number\",\"string\",\"secret\"]"},
        {"step of two kinds",
         [](json& o) { row(o, "erp-schema")["provider_type"]["azure"] = "vm-share"; },
         "resource erp-schema is run-after-install on one cloud and \"vm-share\" on another; a "
         "post-install step is the same program on every cloud it names"},
        {"quantity of a string question",
         [](json& o) { row(o, "erp-documents")["quantity"] = "public_host"; },
         "resource erp-documents has quantity \"public_host\", a string question; a string is "
         "never part of a price"},
        {"infer naming the secret",
         [](json& o) { question(o, "documents_gb")["infer"] = "cf_api_token * 2"; },
         "question documents_gb: infer \"cf_api_token * 2\" names \"cf_api_token\", a secret "
         "question; a secret is never part of an infer expression"},
        {"secret with an infer", [](json& o) { question(o, "cf_api_token")["infer"] = "abc"; },
         "question cf_api_token: a secret has no inferred value; its infer must be \"\" (it is "
         "\"abc\")"},
        {"script one byte too long",
         [](json& o) {
             // The first line is 12 bytes with its line feed, and 12 + 16373 = 16385, one more
             // than a script may have.
             row(o, "erp-schema")["script"] = "#!/bin/bash\n" + std::string(16373, '#');
         },
         "resource erp-schema: script is 16385 bytes; a run-after-install script is inline text of "
         "at most 16384 bytes with no NUL"},
        {"user data one byte too long",
         [](json& o) { o["user_data_append"] = std::string(16384, '#') + "\n"; },
         "user_data_append is 16385 bytes; at most 16384 bytes of text (EC2 takes 16 KiB of user "
         "data in all, the engine's own block included)"},
        {"forbidden placeholder in user data",
         [](json& o) { o["user_data_append"] = "echo ${install.id} ${DRO_HOME}\n"; },
         "user_data_append: placeholder ${DRO_HOME} is not one the engine substitutes "
         "(${install.id}, ${install.name}); a shell variable is written $NAME, without braces"},
        {"argument naming no question",
         [](json& o) { row(o, "erp-migrate")["args"][0] = "${public_hostname}"; },
         "resource erp-migrate: args[0] names ${public_hostname}, which no question of this "
         "overlay asks"},
        {"secret in the idempotency key",
         [](json& o) { row(o, "erp-migrate")["idempotency"]["key"] = "m-${cf_api_token}"; },
         "resource erp-migrate: idempotency.key names ${cf_api_token}, a secret question; the key "
         "is written to the state and a secret reaches no document"},
        {"tunnel token of a string question",
         [](json& o) { row(o, "erp-tunnel")["token"] = "cf_account"; },
         "resource erp-tunnel (tunnel) token must name a secret question's key (it is "
         "\"cf_account\"); the Cloudflare API token is handed at apply time and written nowhere"},
        {"tunnel hostname of the secret",
         [](json& o) { row(o, "erp-tunnel")["hostname"] = "cf_api_token"; },
         "resource erp-tunnel (tunnel) hostname names \"cf_api_token\", a secret question; only "
         "the token is a secret"},
        {"record on the tunnel's host",
         [](json& o) { row(o, "erp-api-record")["name"] = "ERP.example.com."; },
         "refused: dns-record erp-api-record names \"erp.example.com\", which is the tunnel "
         "hostname of erp-tunnel in the same overlay: the tunnel's hostname route IS the record, "
         "served by Cloudflare (the zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop "
         "erp-api-record or give it a name the tunnel does not route"},
        {"certificate for the tunnel's host",
         [](json& o) { row(o, "erp-api-cert")["domains"].push_back("erp.example.com"); },
         "refused: tls-certificate erp-api-cert names domain \"erp.example.com\", which is the "
         "tunnel hostname of erp-tunnel in the same overlay: the certificate would never be "
         "served, because TLS terminates at Cloudflare for a tunnel-fronted hostname (the zone "
         "ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop erp-api-cert or give it a name the "
         "tunnel does not route"},
        {"two steps of one order", [](json& o) { row(o, "erp-schema")["order"] = 10; },
         "resources erp-schema and erp-migrate both have order 10; each run-after-install step of "
         "an overlay has its own order"},
        {"after naming a priced row",
         [](json& o) { row(o, "erp-migrate")["after"][0] = "erp-documents"; },
         "resource erp-migrate: after names \"erp-documents\", which is not an ingress resource of "
         "this overlay (its provider_type is not one of dns-record, tls-certificate, tunnel); a "
         "step waits only on an ingress resource \u2014 on box-ready, the instance and the "
         "overlay's data steps it waits already"},
        {"timeout beyond the cap", [](json& o) { row(o, "erp-migrate")["timeout"] = 3601; },
         "resource erp-migrate: timeout 3601 is not 1 to 3600 seconds (the cap a step may ask "
         "for)"},
        {"ttl beyond a day on a tunnel", [](json& o) { row(o, "erp-tunnel")["ttl"] = 86401; },
         "resource erp-tunnel ttl must be 1 to 86400 seconds"},
        {"after entry longer than an id",
         [](json& o) { row(o, "erp-migrate")["after"][0] = std::string(129, 'e'); },
         "resource erp-migrate: after[0] is 129 bytes; an after entry is the id of an ingress "
         "resource of this overlay, at most 128 bytes"},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that one row's damage does not reach the next.
        json overlay = testoverlays::example();
        c.change(overlay);
        const auto path = dir.write("overlay.json", overlay.dump(2));
        const auto r = run_tool({.args = {"validate", path.string()}});
        EXPECT_EQ(r.err, "dizazuzaviru: overlay/v1 is not valid: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
}

TEST(OverlayAdvise, TheReadmeExampleFoldsTheOverlayIntoEveryAlternative) {
    const Advice advice;
    // Names and contents of the cache before any run, compared at the end to show that advice with
    // an overlay writes nothing into it.
    const auto before = tree(advice.cache);
    // The same needs without an overlay give the baseline that the later JSON is measured against.
    const auto plain = advice.run({example("needs-aws.json"), "--json"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto text =
        advice.run({example("needs-aws.json"), "--overlay", example("overlay-drovik-erp.json")});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // The match includes the column spacing, so it pins the table's layout as well as the sum: $49
    // a month times 1 month is $49.00.
    EXPECT_NE(text.out.find("  erp-support (vendor-support) HAND-PRICED       $49 /month    x      "
                            "1 month  =      $49.00\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  public_host: \"erp.example.com\"   [basis: the example zone's ERP "
                            "host]\n"),
              std::string::npos);
    EXPECT_NE(text.out.find("\nRECOMMENDED: (b)"), std::string::npos);

    const auto r = advice.run(
        {example("needs-aws.json"), "--overlay", example("overlay-drovik-erp.json"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    const json without = json::parse(plain.out);
    // An overlay adds resources and cost lines but must not alter the demand worked out from the
    // needs.
    EXPECT_EQ(doc["demand"], without["demand"]);
    EXPECT_EQ(doc["incomplete"], false);
    EXPECT_EQ(doc["overlay"]["name"], "drovik-erp");
    EXPECT_EQ(doc["overlay"]["resources"].size(), 8u);
    // The resolved needs say that a secret was given by this marker in place of the value, while
    // an ordinary answer such as documents_gb stands as itself.
    EXPECT_EQ(doc["needs_resolved"]["overlay_answers"]["cf_api_token"], (json{{"secret", true}}));
    EXPECT_EQ(doc["needs_resolved"]["overlay_answers"]["documents_gb"], 20);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto& base = without["alternatives"][k]["lines"];
        const auto& lines = doc["alternatives"][k]["lines"];
        // One line for each of the 8 overlay resources is added to the alternative's own lines.
        // This is an assertion because the loop below and back() rely on the count.
        ASSERT_EQ(lines.size(), base.size() + 8);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Overlay lines come after the engine's own and are the ones with an "overlay" key.
            // With 5 base lines, indices 0 to 4 must lack the key and 5 to 12 must have it.
            EXPECT_EQ(lines[i].contains("overlay"), i >= base.size()) << i;
        }
        EXPECT_EQ(lines.back()["overlay"], "erp-migrate");
    }
    // Shape a's box grows by the sidecar's 0.5 vCPU and 1 GiB per tenant.
    std::string sized;
    for (const auto& line : doc["alternatives"][0]["assumptions"]) {
        if (line.get<std::string>().starts_with("ram = ")) {
            sized = line.get<std::string>();
        }
    }
    // If no assumption began with "ram = ", sized is still empty and this fails. The leading " = "
    // ties the figure to the result of the sum, not to one of its terms.
    EXPECT_NE(sized.find(" = 10.36 GiB"), std::string::npos) << sized;
    EXPECT_EQ(tree(advice.cache), before);
    // Neither directory existed before the runs, so finding one now would mean that advice had
    // left something on disk.
    EXPECT_FALSE(fs::exists(advice.dir / "home"));
    EXPECT_FALSE(fs::exists(advice.dir / "store"));
}

TEST(OverlayAdvise, ASecretAnswerIsRecordedAsAMarkerAndShownNowhere) {
    const Advice advice;
    auto needs = json::parse(slurp(example("needs-aws.json")));
    needs["overlay_answers"] = {
        {"cf_api_token", secret}, {"public_host", "erp.acme.test"}, {"documents_gb", 150}};
    // Written before the overlay is put into needs, so this file holds the answers alone and needs
    // --overlay; the next file holds both.
    const auto with_answers = advice.dir.write("needs-answers.json", needs.dump());
    needs["overlay"] = testoverlays::example();
    const auto embedded = advice.dir.write("needs-embedded.json", needs.dump());

    // Covers the text form, the JSON form and the overlay given as a file, since each could print
    // an answer by a different path.
    const std::vector<std::vector<std::string>> runs = {
        {embedded.string()},
        {embedded.string(), "--json"},
        {with_answers.string(), "--overlay", testoverlays::example_path, "--json"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const auto r = advice.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
        // The first run prints text, which is no JSON; its last argument is the needs path, so it
        // skips the parsing.
        if (args.back() == "--json") {
            const json doc = json::parse(r.out);
            EXPECT_EQ(doc["needs_resolved"]["overlay_answers"]["cf_api_token"],
                      (json{{"secret", true}}));
            // In the overlay the tunnel's hostname names a question; in the advice it must be the
            // answer to it, here the operator's host. The index follows the order of resources in
            // the example.
            EXPECT_EQ(doc["overlay"]["resources"][5]["ingress"]["hostname"], "erp.acme.test");
            EXPECT_EQ(doc["overlay"]["questions"][3]["source"], "user");
            // The last cost line is that of erp-migrate, a step whose arguments may hold
            // placeholders, so its label is a place where an answer could be filled in.
            EXPECT_EQ(
                doc["alternatives"][0]["lines"].back()["label"].get<std::string>().find(secret),
                std::string::npos);
        }
    }
    // Nothing the runs left on disk holds the value but the operator's own needs files.
    for (const auto& [name, content] : tree(advice.dir.path())) {
        // The two needs files hold the value because the test wrote it there. This walk has to
        // come before needs-long.json is written, as that file also contains the value and is not
        // excepted here.
        if (name != "needs-answers.json" && name != "needs-embedded.json") {
            EXPECT_EQ(content.find(secret), std::string::npos) << name;
        }
    }

    // A secret answer that breaks its rule is refused without its value.
    needs["overlay_answers"]["cf_api_token"] = secret + std::string(16384, 'x');
    // needs still has the overlay embedded, so the answer is checked against its question. The
    // 16384 added characters alone fill the limit, and the text before them takes the answer over
    // it.
    const auto too_long = advice.dir.write("needs-long.json", needs.dump());
    const auto refused = advice.run({too_long.string()});
    EXPECT_EQ(refused.status, 2);
    // The whole of standard error is compared, so no part of the value, not even a shortened one,
    // can appear in the refusal.
    EXPECT_EQ(refused.err,
              "dizazuzaviru: overlay/v1 is not valid: overlay_answers cf_api_token: a "
              "secret must be 1 to 16384 bytes with no NUL (its value is not shown)\n");
}

// Both places supply an overlay and differ in name, so the name in the advice tells which was
// used: the one on the command line.
TEST(OverlayAdvise, TheOverlayFileReplacesTheNeedsOverlay) {
    const Advice advice;
    auto needs = json::parse(slurp(example("needs-aws.json")));
    json other = testoverlays::bare();
    other["name"] = "other";
    needs["overlay"] = other;
    const auto path = advice.dir.write("needs.json", needs.dump());
    const auto r = advice.run({path.string(), "--overlay", testoverlays::example_path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["overlay"]["name"], "drovik-erp");
}

TEST(OverlayAdvise, RefusalsComeBeforeAnyPriceIsStoredAndOverflowIsRefused) {
    const Advice advice;
    json bad = testoverlays::example();
    // Points the token at a string question, which breaks a rule of the document itself and needs
    // no price to be noticed.
    row(bad, "erp-tunnel")["token"] = "public_host";
    const auto bad_path = advice.dir.write("bad.json", bad.dump());
    const auto missing_cache = advice.dir / "no-cache";
    // Calls the binary directly because Advice::run would add the fixture's cache. This run names
    // a directory that does not exist, and its absence afterwards shows that nothing was stored
    // before the refusal.
    const auto refused =
        run_tool({.args = {"advise", example("needs-aws.json"), "--overlay", bad_path.string(),
                           "--offline", "--price-cache", missing_cache.string()},
                  .env = {{"HOME", (advice.dir / "home").string()}}});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    // A prefix test: the end of the message, which quotes the offending value, is left open here.
    EXPECT_EQ(refused.err.rfind("dizazuzaviru: overlay/v1 is not valid: resource erp-tunnel "
                                "(tunnel) token must name a secret question's key",
                                0),
              0u)
        << refused.err;
    EXPECT_FALSE(fs::exists(missing_cache));

    struct Case {
        std::string infer;
        std::string message;
    };
    // The three rows fail in different places. With two tenants the first gives 2e308, above the
    // largest double of about 1.8e308, although both factors are finite; 1e400 is already out of
    // range as a literal; and a division is outside the grammar, so its zero is never reached.
    for (const auto& c : std::vector<Case>{
             {"tenants * 1e308", "infer \"tenants * 1e308\": the product is beyond the range of a "
                                 "number"},
             {"1e400", "infer \"1e400\": \"1e400\" is not a finite number"},
             {"tenants / 0", "infer \"tenants / 0\" is not `<term>` or `<term> * <term>`"}}) {
        SCOPED_TRACE(c.infer);
        json overflowing = testoverlays::example();
        question(overflowing, "documents_gb")["infer"] = c.infer;
        const auto path = advice.dir.write("overflow.json", overflowing.dump());
        // The document itself is valid: an infer is evaluated when the answers are made.
        EXPECT_EQ(run_tool({.args = {"validate", path.string()}}).status, 0);
        // The needs and the cache are those that work with the unchanged example, so the altered
        // infer is what makes this run fail.
        const auto r = advice.run({example("needs-aws.json"), "--overlay", path.string()});
        EXPECT_EQ(r.status, 2);
        // No partial advice may be printed: the answers are made before anything goes to standard
        // output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dizazuzaviru: overlay/v1 is not valid: " + c.message + "\n");
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::overlay_test
