// The overlay description that alternatives/v1 carries for planning.
#include "overlay/overlay.hpp"
#include "overlay/texts.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::describe_test {
namespace {

using nlohmann::json;

// The values are, in order, tenants, query rate, data in GB and monthly growth in GB. No expected
// text below is computed from them: the example's one number question, documents_gb, is given an
// answer, and the other questions here are strings and secrets.
const Inputs inputs{4, 40, 60, 3};

// A refusal is recorded with its message as a non-fatal failure, since gtest's ASSERT macros need
// a function that returns void. The caller then gets a JSON null in place of a description, so its
// own comparisons fail as well.
json described(const json& doc, const json& answers = json::object()) {
    const auto o = Overlay::from_value(doc, &answers);
    if (!o) {
        ADD_FAILURE() << o.error().message();
        return nullptr;
    }
    return o->describe(inputs).value();
}

TEST(Describe, AnOverlayThatBringsNothing) {
    json doc = testoverlays::bare();
    // An empty provider_type is accepted: the row names no cloud and no kind, and it still has to
    // come out as a resource.
    doc["resources"] = json::parse(R"([{"id": "x", "per": "tenant", "provider_type": {}}])");
    // The whole document is compared, so a key added to the description fails here. Absent
    // permissions and version must appear as null, not be left out. The row is per tenant but has
    // no demand, and share is false; the example's first row, per tenant with a demand, gives
    // true.
    EXPECT_EQ(described(doc), json::parse(R"({"name": "app", "permissions": null,
        "questions": [], "resources": [{"hand_priced": false, "id": "x", "per": "tenant",
        "provider_type": {}, "share": false}], "schema": "overlay/v1",
        "screens": {"assumed": {"lines": [], "screen": 5}, "how_big": {"lines": [], "screen": 3}},
        "version": null})"));
}

TEST(Describe, TheExampleAnsweredInPart) {
    // Two of the four questions are answered. The secret has a distinctive text so that a search
    // can find it, and the two string questions fall back to their inferred values.
    const json answers = {{"documents_gb", 40}, {"cf_api_token", "tok-VALUE-never-shown"}};
    const json d = described(testoverlays::example(), answers);
    // Searching the dump covers each field at once, and searching for the front part of the value
    // also finds a copy that was cut short after it.
    EXPECT_EQ(d.dump().find("tok-VALUE"), std::string::npos);
    EXPECT_EQ(d["version"], "2026.12");
    // For an answered question the basis reads "you said" and the value keeps its JSON type, the
    // number 40. A number question carries no kind key, while the secret below does.
    EXPECT_EQ(d["questions"][0], json::parse(R"({"basis": "you said", "key": "documents_gb",
        "source": "user", "text": "How many GB of scanned documents do you keep?", "unit": "GB",
        "value": 40})"));
    EXPECT_EQ(d["questions"][1]["source"], "inferred");
    EXPECT_EQ(d["questions"][1]["value"], "erp.example.com");
    // A copy, because the long basis is checked alone and then erased so that the rest can be
    // compared as one object. The source is "user" while the value is null: the description tells
    // that a secret was given, not what it is.
    json secret = d["questions"][3];
    EXPECT_EQ(secret["basis"], "secret: given to the apply's user data only (dizazuzaviru apply "
                               "--answers <needs.json>)");
    secret.erase("basis");
    EXPECT_EQ(secret, json::parse(R"({"key": "cf_api_token", "kind": "secret", "source": "user",
        "text": "The Cloudflare API token that may edit the tunnel and the zone", "unit": "token",
        "value": null})"));

    const auto& lines = d["screens"]["how_big"]["lines"];
    // Stops the test on a wrong count, since indexing a const JSON array past its end is
    // undefined. There is one line for each of the four questions.
    ASSERT_EQ(lines.size(), 4u);
    // The question is padded so that the boxes line up: 45 characters plus 21 blanks here and 62
    // plus 4 in the last line both put the box at column 66.
    EXPECT_EQ(lines[0].get<std::string>(),
              "How many GB of scanned documents do you keep?                     [__]");
    EXPECT_EQ(lines[3].get<std::string>(),
              "The Cloudflare API token that may edit the tunnel and the zone    [__]");

    const std::vector<std::string> assumed = d["screens"]["assumed"]["lines"];
    // After a two-character mark, "~" for an inferred value, the name is padded to 28 characters
    // and the value to 10. The widths are minimums with no separator: "40 GB" gets five blanks,
    // while "erp.example.com", at 15, is followed directly by its basis. Questions come first,
    // then ingress rows, steps by order and the user data. Byte counts and digests are literal, so
    // editing a script in the example means editing these lines.
    const std::vector<std::string> want = {
        "  documents gb                40 GB     you said",
        "~ public host                 erp.example.combasis: the example zone's ERP host",
        "~ cf account                  0123456789abcdef0123456789abcdefbasis: the example account; "
        "answer with your own",
        "  cf api token                (given)   secret: given to the apply's user data only "
        "(dizazuzaviru apply --answers <needs.json>)",
        "  erp-api-record (dns-record) A api.example.coma Route 53 record in zone example.com "
        "(created by the install); the install's public address",
        "  erp-api-cert (tls-certificate)ACM       a public certificate for api.example.com by DNS "
        "validation (the validation CNAME is a record of this install)",
        "  erp-tunnel (tunnel)         erp.example.coma Cloudflare tunnel in account "
        "0123456789abcdef0123456789abcdef to http://localhost:8069 (zone example.com); the API "
        "token is the secret cf_api_token; a DNS-only A record direct.example.com (ttl 300) at the "
        "install's address for direct reach",
        "  post-install erp-schema     no charge run-after-install, order -1, after box-ready; "
        "script 165 bytes sha256 3d5bc38e1ffc",
        "  post-install erp-migrate    no charge run-after-install, order 10, after box-ready and "
        "erp-api-cert, erp-api-record; script 239 bytes sha256 3be9677a6bf8",
        "  overlay user data           no charge user_data_append, 4 line(s), 190 bytes, run by "
        "the VM's first boot after the engine's own block; substitutes ${install.id}, "
        "${install.name}",
    };
    EXPECT_EQ(assumed, want);

    const auto& rows = d["resources"];
    // Rows are read by their place in the example: 0 is the tenant share, 2 the hand-priced plan,
    // 5 the tunnel and 7 the migrate step. A row inserted before them shifts these indexes.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0]["share"], true);
    EXPECT_EQ(rows[2]["hand_priced"], true);
    EXPECT_EQ(rows[5]["ingress"]["hostname"], "erp.example.com");
    EXPECT_EQ(rows[5]["ingress"]["account"], "0123456789abcdef0123456789abcdef");
    // The token stays the key of the secret question, while hostname and account show resolved
    // values.
    EXPECT_EQ(rows[5]["ingress"]["token"], "cf_api_token");
    const auto& migrate = rows[7]["post_install"];
    // The number is filled in as the text "40", but the secret's reference stays in the path
    // unfilled; secret_args then lists which secret the arguments need.
    EXPECT_EQ(migrate["args"], json::parse(R"(["erp.example.com", "40",
        "/etc/dizazuzaviru/secrets/${cf_api_token}"])"));
    EXPECT_EQ(migrate["secret_args"], json::array({"cf_api_token"}));
    EXPECT_EQ(migrate["idempotency_key"], "erp-migrate-40-v1");
    // Values are recorded as text, and the secret question is missing from the list altogether.
    EXPECT_EQ(migrate["answers"], json::parse(R"({"cf_account":
        "0123456789abcdef0123456789abcdef", "documents_gb": "40", "public_host":
        "erp.example.com"})"));
    EXPECT_EQ(migrate["script_sha256"].get<std::string>().size(), 64u);
    // Hashing the described script again proves that digest and text belong together. This is the
    // full 64-digit digest, of which the screen shows the first twelve digits.
    EXPECT_EQ(migrate["script_sha256"], script_sha256(migrate["script"].get<std::string>()));
    EXPECT_EQ(d["user_data_append_lines"], 4);
    // The user data passes through unchanged, its ${install.id} and ${install.name} placeholders
    // still unfilled.
    EXPECT_EQ(d["user_data_append"], testoverlays::example()["user_data_append"]);
}

TEST(Describe, OneRowForAKindOnBothCloudsAndStepsInOrder) {
    json doc = testoverlays::bare();
    doc["questions"] = json::parse(R"([{"key": "host", "kind": "string", "text": "", "unit": "",
        "infer": "h.example.com", "basis": ""}])");
    // The step with the higher order is listed first, so sorting is visible. Row r names one kind
    // under two clouds, t has a kind that is neither ingress nor a step, and tun leaves out its
    // service.
    doc["resources"] = json::parse(R"([
        {"id": "r", "per": "install", "provider_type": {"aws": "dns-record", "azure": "dns-record"},
         "zone": "example.com", "name": "host", "type": "A", "token": "host"},
        {"id": "late", "per": "install", "provider_type": {"aws": "run-after-install"},
         "script": "x", "idempotency": {"key": "k"}, "order": 5},
        {"id": "early", "per": "install", "provider_type": {"aws": "run-after-install"},
         "script": "y", "idempotency": {"key": "k"}, "order": -1},
        {"id": "t", "per": "install", "provider_type": {"aws": "vendor"},
         "price": {"monthly_cents": 1, "basis": "b"}},
        {"id": "tun", "per": "install", "provider_type": {"aws": "tunnel"},
         "price": {"monthly_cents": 1, "basis": "b"}, "provider": "cloudflare", "account": "a",
         "zone": "example.com", "hostname": "t.example.com", "token": "s"}])");
    // This is the secret that tun's token names, and it gets no answer.
    doc["questions"].push_back({{"key", "s"},
                                {"kind", "secret"},
                                {"text", ""},
                                {"unit", ""},
                                {"infer", ""},
                                {"basis", ""}});
    doc["user_data_append"] = "a\nb\n";
    const json d = described(doc);
    const std::vector<std::string> assumed = d["screens"]["assumed"]["lines"];
    // Seven lines are two questions, r once despite its two clouds, tun, two steps and the user
    // data. Row t adds none.
    ASSERT_EQ(assumed.size(), 7u);
    EXPECT_EQ(assumed[1], "  s                           (not given)secret: given to the apply's "
                          "user data only (dizazuzaviru apply --answers <needs.json>)");
    EXPECT_TRUE(
        assumed[2].starts_with("  r (dns-record)              A h.example.coma Route 53 record in "
                               "zone example.com (an existing zone, adopted by tag)"))
        << assumed[2];
    // With no service in the row the screen falls back to port 80, yet the ingress object checked
    // below does not gain a service key.
    EXPECT_NE(assumed[3].find(" to http://localhost:80 (zone"), std::string::npos) << assumed[3];
    EXPECT_TRUE(assumed[4].starts_with("  post-install early"));
    EXPECT_TRUE(assumed[5].starts_with("  post-install late"));
    // Only the screen is sorted by order; the resources keep the order of the document.
    EXPECT_EQ(d["resources"][1]["id"], "late");
    // A whole-value match of a string question's key is replaced; the token is never touched.
    EXPECT_EQ(d["resources"][0]["ingress"]["name"], "h.example.com");
    EXPECT_EQ(d["resources"][0]["ingress"]["token"], "host");
    EXPECT_EQ(d["resources"][3]["hand_priced"], true);
    // Row tun carries the same price object as t but is not reported as hand priced.
    EXPECT_EQ(d["resources"][4]["hand_priced"], false);
    EXPECT_FALSE(d["resources"][4]["ingress"].contains("service"));
    EXPECT_EQ(d["user_data_append_lines"], 2);
    doc["user_data_append"] = "a\nb";
    // A final line feed ends the last line and does not open another, so "a\nb" and "a\nb\n" both
    // count 2.
    EXPECT_EQ(described(doc)["user_data_append_lines"], 2);
}

TEST(PostInstallLabel, NamesScriptAfterAndOrder) {
    PostInstall p;
    p.script = "echo hi\n";
    p.order = 10;
    // The label shows the first twelve digits of the script's digest; taking them from
    // script_sha256 keeps the test free of a literal hash.
    const std::string digest = script_sha256(p.script).substr(0, 12);
    EXPECT_EQ(post_install_label("erp-migrate", p),
              "erp-migrate: run-after-install script (8 bytes, sha256 " + digest
                  + ") after box-ready, order 10");
    // Ids in after are joined with commas behind "box-ready and"; with an empty list the word
    // "and" goes too.
    p.after = {"erp-cert", "erp-zone"};
    EXPECT_EQ(post_install_label("erp-migrate", p),
              "erp-migrate: run-after-install script (8 bytes, sha256 " + digest
                  + ") after box-ready and erp-cert, erp-zone, order 10");
    EXPECT_EQ(line_count(""), 0u);
    EXPECT_EQ(line_count("a"), 1u);
    // The blank line in the middle counts, and so does the last line without a line feed.
    EXPECT_EQ(line_count("a\n\nb"), 3u);
}

} // namespace
} // namespace dizazuzaviru::overlay::describe_test
