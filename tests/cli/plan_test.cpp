// `dizazuzaviru plan` as an operator runs it: its three input forms and its options, the quota
// line on standard error, the files it leaves in the store (and the secrets it leaves out of
// them), the lock it takes, and its refusals. Prices come from the example cache, offline.
#include "base/units.hpp"
#include "store/state.hpp"
#include "support/plan_inputs.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tui/screens.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace dizazuzaviru::testkit::plan_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string no_provider_line =
    "quota: NOT READ (no provider named; DIZAZUZAVIRU_PROVIDER=live reads the account's service "
    "quotas at plan time, --replay <tape> replays a taped read)\n";

struct Planner {
    TempDir dir;
    fs::path prices = dir / "prices";
    fs::path store = dir / "store";

    Planner() { fs::copy(examples_dir / "prices", prices, fs::copy_options::recursive); }

    Outcome run(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> more = {}) const {
        args.insert(args.begin(), "plan");
        std::map<std::string, std::optional<std::string>> env = {
            {"DIZAZUZAVIRU_TODAY", "2026-12-15"},     {"HOME", (dir / "home").string()},
            {"DIZAZUZAVIRU_HOME", store.string()},    {"DIZAZUZAVIRU_PROVIDER", std::nullopt},
            {"DIZAZUZAVIRU_RECORDING", std::nullopt}, {"AZURE_RESOURCE_GROUP", std::nullopt},
            {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},     {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
        };
        for (auto& [k, v] : more) {
            env[k] = v;
        }
        return run_tool({.args = args, .env = env});
    }
    // `plan <needs> --shape X` priced offline from the example cache.
    Outcome from_needs(const std::string& needs, const std::string& shape,
                       std::vector<std::string> more = {},
                       std::map<std::string, std::optional<std::string>> env = {}) const {
        std::vector<std::string> args = {needs,       "--shape",       shape,
                                         "--offline", "--price-cache", prices.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args, std::move(env));
    }
    fs::path install_dir(const std::string& install) const { return store / "installs" / install; }
    // Every file the store holds, with its content.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        if (!fs::exists(store)) {
            return out;
        }
        for (const auto& e : fs::recursive_directory_iterator(store)) {
            if (e.is_regular_file()) {
                out[fs::relative(e.path(), store).string()] = slurp(e.path());
            }
        }
        return out;
    }
};

std::string needs_path(const std::string& cloud) {
    return (examples_dir / ("needs-" + cloud + ".json")).string();
}

json parsed(const Outcome& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception&) {
        ADD_FAILURE() << "not JSON: " << r.out << r.err;
        return json();
    }
}

TEST(PlanCommand, FromNeedsSavesThePlanAndSaysTheQuotasWereNotRead) {
    const Planner planner;
    for (const auto* cloud : {"aws", "azure"}) {
        for (const auto* shape : {"a", "b"}) {
            SCOPED_TRACE(std::string(cloud) + " " + shape);
            const auto r = planner.from_needs(needs_path(cloud), shape, {"--json"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, no_provider_line);
            const auto plan = parsed(r);
            EXPECT_EQ(plan["provider"], cloud);
            EXPECT_EQ(plan["alternative"]["shape"], shape);
            const std::string install = plan["install_id"];
            EXPECT_TRUE(install.starts_with("zizizoz-")) << install;
            const auto dir = planner.install_dir(install);
            EXPECT_EQ(slurp(dir / "plan.json"), plan.dump(2) + "\n");
            EXPECT_TRUE(slurp(dir / "plan.md").starts_with("# DizazUZAviru plan " + install));
        }
    }
    // Only the plans, their markdown and the locks: no temporary file is left behind.
    for (const auto& [path, content] : planner.files()) {
        const auto name = fs::path(path).filename().string();
        EXPECT_TRUE(name == "plan.json" || name == "plan.md" || name == "lock") << path;
    }
}

// Without --json the plan screen is printed, naming the saved plan.md under the home directory
// as "~"; the quota note stays on standard error.
TEST(PlanCommand, WithoutJsonPrintsThePlanScreen) {
    const Planner planner;
    const auto r =
        planner.from_needs(needs_path("aws"), "b", {}, {{"DIZAZUZAVIRU_HOME", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, no_provider_line);
    const auto installs = planner.dir / "home" / ".dizazuzaviru" / "installs";
    ASSERT_TRUE(fs::is_directory(installs));
    const auto install = fs::directory_iterator(installs)->path().filename().string();
    const json plan = json::parse(slurp(installs / install / "plan.json"));
    const auto md = fmt::format("~/.dizazuzaviru/installs/{}/plan.md", install);
    EXPECT_TRUE(r.out.starts_with(fmt::format("Plan {} (saved to {})\n\nI will create these {} "
                                              "things in AWS eu-west-1, in this order:\n"
                                              "  1  security-group   ",
                                              install, md, plan["resources"].size())))
        << r.out;
    EXPECT_NE(r.out.find(fmt::format("\nTotal: {}/month, ",
                                     units::dollars(plan["alternative"]["monthly_cents"]))),
              std::string::npos)
        << r.out;
    // Nothing but the screen reaches standard output.
    EXPECT_EQ(r.out, screens::plan_screen(plan, md));
}

TEST(PlanCommand, TheAlternativesAndChoiceFormsPlanTheSameInstallation) {
    const Planner planner;
    const auto alternatives = advised("aws");
    const auto alt_path = planner.dir.write("alternatives.json", alternatives.dump());
    const auto seed = std::string("00112233445566778899aabbccddeeff");

    const auto by_shape = planner.run({"--alternatives", alt_path.string(), "--shape", "b",
                                       "--name", "erp", "--token-seed", seed, "--json"});
    ASSERT_EQ(by_shape.status, 0) << by_shape.err;
    EXPECT_EQ(by_shape.err, no_provider_line);
    const auto first = parsed(by_shape);
    EXPECT_TRUE(first["install_id"].get<std::string>().starts_with("erp-"));
    EXPECT_EQ(first["token_seed"], seed);

    const auto choice_path =
        planner.dir.write("choice.json", choice_of(alternatives, "b", "erp").dump());
    const auto by_choice = planner.run({"--choice", choice_path.string(), "--alternatives",
                                        alt_path.string(), "--token-seed", seed, "--json"});
    ASSERT_EQ(by_choice.status, 0) << by_choice.err;
    const auto second = parsed(by_choice);
    EXPECT_EQ(second["install_id"], first["install_id"]);
    EXPECT_EQ(second["resources"], first["resources"]);

    // A choice made from another alternatives document is refused with both hashes.
    auto other = alternatives;
    other["needs_resolved"]["tenants"] = 9;
    const auto other_path = planner.dir.write("other.json", other.dump());
    const auto mismatch =
        planner.run({"--choice", choice_path.string(), "--alternatives", other_path.string()});
    EXPECT_EQ(mismatch.status, 2);
    EXPECT_EQ(mismatch.err, "dizazuzaviru: choice/v1 is not valid: alternatives_id "
                                + apply::state::sha256_of(alternatives)
                                + " is not the sha256 of the alternatives document given ("
                                + apply::state::sha256_of(other)
                                + "); a choice is made from one alternatives document and planned "
                                  "from the same one\n");
}

TEST(PlanCommand, UsageRefusalsNameTheFormsAndReadNoFile) {
    const Planner planner;
    const std::string together =
        "dizazuzaviru: --choice and --alternatives go together (or --alternatives with --shape)\n";
    const std::string forms =
        "dizazuzaviru: plan takes <needs.json> --shape <a|b|c>, or --choice <choice.json> "
        "--alternatives <alternatives.json>\n";
    const std::string missing = (planner.dir / "missing.json").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--choice", missing}, together},
        {{"--alternatives", missing}, together},
        {{missing, "--alternatives", missing, "--shape", "a"}, together},
        {{"--shape", "a"}, forms},
        {{missing}, forms},
        {{missing, "--shape", "d"}, "dizazuzaviru: --shape \"d\" is not a, b or c\n"},
        {{missing, "--shape", "a", "--override", "ha"},
         "dizazuzaviru: --override \"ha\": key=value\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        const auto r = planner.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(planner.files().empty());
}

TEST(PlanCommand, OverridesAreTypedAndTheLaterOneStands) {
    const Planner planner;
    const auto r =
        planner.from_needs(needs_path("aws"), "b",
                           {"--override", "ha=true", "--override", "noncurrent_days=+007",
                            "--override", "instance_sku=abc", "--override", "allowed_cidr=-1",
                            "--override", "estate_cidr=", "--override", "zizizoz_binary_url=a=b",
                            "--override", "lake_in_bucket=true", "--override",
                            "lake_in_bucket=false", "--override", "quota=skip", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto plan = parsed(r);
    EXPECT_EQ(plan["overrides"], (json{{"allowed_cidr", "-1"},
                                       {"estate_cidr", ""},
                                       {"ha", true},
                                       {"instance_sku", "abc"},
                                       {"lake_in_bucket", false},
                                       {"noncurrent_days", 7},
                                       {"quota", "skip"},
                                       {"zizizoz_binary_url", "a=b"}}));
    EXPECT_EQ(plan["capabilities"], json::array());
    // The release carries the lake in the bucket; the note says who switched it off.
    const std::string note = plan["capability_notes"]["lake-in-bucket"];
    EXPECT_TRUE(note.starts_with("lake-in-bucket is switched off by the operator (override "
                                 "lake_in_bucket=false)"))
        << note;
    EXPECT_EQ(note.find("predates"), std::string::npos) << note;

    // The database password is no override: refused by name, its value shown nowhere.
    const auto password =
        planner.from_needs(needs_path("aws"), "a", {"--override", "pg_password=Hunter2-pw"});
    EXPECT_EQ(password.status, 2);
    EXPECT_TRUE(password.err.starts_with("dizazuzaviru: --override pg_password: ")) << password.err;
    EXPECT_EQ((password.out + password.err).find("Hunter2-pw"), std::string::npos);

    const auto unknown = planner.from_needs(needs_path("aws"), "a", {"--override", "colour=red"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with(
        "dizazuzaviru: choice/v1 is not valid: override \"colour\" is not one the engine takes ("))
        << unknown.err;
}

TEST(PlanCommand, SeedsVersionsAndNames) {
    const Planner planner;
    const auto seeded = [&](const std::string& seed) {
        return planner.from_needs(needs_path("azure"), "a", {"--token-seed", seed, "--json"});
    };
    const auto one = seeded("0123abcd");
    const auto two = seeded("0123abcd");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(parsed(one)["resources"], parsed(two)["resources"]);
    const auto bad = seeded("0123abcg");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "dizazuzaviru: plan --token-seed is not valid: token seed \"0123abcg\" must "
                       "be 8 to 64 hex digits (it is hashed into every client token)\n");

    const auto named = planner.from_needs(
        needs_path("aws"), "a", {"--name", "erp-prod", "--zizizoz-version", "1.5.7.19", "--json"});
    ASSERT_EQ(named.status, 0) << named.err;
    const auto plan = parsed(named);
    EXPECT_TRUE(plan["install_id"].get<std::string>().starts_with("erp-prod-"));
    EXPECT_EQ(plan["zizizoz"]["version"], "1.5.7.19");

    // A leading "-" too: every command that names the install would read it as an option.
    for (const auto* name : {"Prod", "erp_prod", "-h", "-dash"}) {
        SCOPED_TRACE(name);
        const auto refused = planner.from_needs(needs_path("aws"), "a", {"--name", name});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err,
                  fmt::format("dizazuzaviru: choice/v1 is not valid: install_name \"{}\" must be "
                              "1-40 characters of a-z, 0-9 and '-', not beginning with '-' (it "
                              "names cloud resources, and the commands that name the install "
                              "would read a leading '-' as an option)\n",
                              name));
        EXPECT_EQ(refused.out, "");
    }
    const auto restore_a =
        planner.from_needs(needs_path("aws"), "a", {"--restore-from", "erp-0a0b0c"});
    EXPECT_EQ(restore_a.status, 2);
    EXPECT_NE(restore_a.err.find("restore_from \"erp-0a0b0c\" is a shape (b) arm"),
              std::string::npos);
}

// Storage account names are global: two installations of the same needs under names that differ
// only past the name's cut must not share one, on shape b nor on shape c. The name is no token.
TEST(PlanCommand, TwoInstallNamesOfTheSameNeedsGetTwoStorageAccounts) {
    const Planner planner;
    for (const auto* shape : {"b", "c"}) {
        SCOPED_TRACE(shape);
        std::map<std::string, std::string> accounts;
        for (const auto* name : {"customer-alpha-prod", "customer-alpha-test"}) {
            const auto r =
                planner.from_needs(needs_path("azure"), shape, {"--name", name, "--json"});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto plan = parsed(r);
            for (const auto& resource : plan["resources"]) {
                if (resource["kind"] == "storage-account") {
                    const std::string account = resource["parameters"]["name"];
                    EXPECT_LE(account.size(), 24U) << account;
                    EXPECT_NE(resource["client_token"], account);
                    accounts[name] = account;
                }
            }
        }
        ASSERT_EQ(accounts.size(), 2U);
        EXPECT_NE(accounts["customer-alpha-prod"], accounts["customer-alpha-test"]);
    }
}

// The step of every "${step}" and "${step.output}" reference in the value: a text that is one
// reference as a whole, as the engine resolves them.
void references_in(const json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() > 3 && text.starts_with("${") && text.ends_with('}')) {
            const auto name = text.substr(2, text.size() - 3);
            out.push_back(name.substr(0, name.find('.')));
        }
    } else if (value.is_structured()) {
        for (const auto& item : value) {
            references_in(item, out);
        }
    }
}

// With the example overlay, every reference and every dependency of every shape on both clouds
// names a step the plan holds: the engine stops at a step whose reference names none.
TEST(PlanCommand, EveryReferenceOfAnOverlayPlanNamesOneOfItsSteps) {
    const Planner planner;
    const auto overlay = (examples_dir / "overlay-drovik-erp.json").string();
    for (const auto* cloud : {"aws", "azure"}) {
        for (const auto* shape : {"a", "b", "c"}) {
            SCOPED_TRACE(std::string(cloud) + " " + shape);
            const auto r =
                planner.from_needs(needs_path(cloud), shape, {"--overlay", overlay, "--json"});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto plan = parsed(r);
            std::set<std::string> ids;
            for (const auto& resource : plan["resources"]) {
                ids.insert(resource["id"].get<std::string>());
            }
            bool granted = false;
            for (const auto& resource : plan["resources"]) {
                std::vector<std::string> named = resource["depends_on"];
                // A post-install script's arguments name the overlay's questions, not steps.
                if (resource["kind"] != "post-install" && resource["kind"] != "vm-post-install") {
                    references_in(resource["parameters"], named);
                }
                for (const auto& id : named) {
                    EXPECT_TRUE(ids.contains(id)) << resource["id"] << " names " << id;
                }
                granted = granted || resource["id"] == "overlay-erp-documents-role";
            }
            // The container grant is made wherever the plan holds an identity to give it to.
            EXPECT_EQ(granted, std::string(cloud) == "azure" && std::string(shape) != "a");
        }
    }
}

// The daily snapshot policy names the data volume by its own client token; the install tag,
// which the root volume carries too, would snapshot both.
TEST(PlanCommand, TheSnapshotPolicyTargetsTheDataVolumeAlone) {
    const Planner planner;
    for (const auto* shape : {"a", "b"}) {
        SCOPED_TRACE(shape);
        const auto r = planner.from_needs(needs_path("aws"), shape, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto plan = parsed(r);
        json policy;
        json volume;
        for (const auto& resource : plan["resources"]) {
            if (resource["kind"] == "snapshot-policy") {
                policy = resource;
            } else if (resource["kind"] == "data-volume") {
                volume = resource;
            }
        }
        ASSERT_TRUE(policy.is_object() && volume.is_object());
        EXPECT_EQ(policy["parameters"]["target_tag"],
                  (json{{"key", "dizazuzaviru:token"}, {"value", volume["client_token"]}}));
    }
}

// A plan that takes a source's bucket and role over, where the source never made its overlay
// bucket: the new plan makes that bucket anew, and the role it adopts as it stands does not
// grant it, which the permission row says.
TEST(PlanCommand, ARestoreFromReportsOnlyTheGrantsOfTheRoleItTakesOver) {
    const Planner planner;
    const auto overlay = (examples_dir / "overlay-drovik-erp.json").string();
    const auto made = planner.from_needs(needs_path("aws"), "b",
                                         {"--overlay", overlay, "--name", "old", "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto source = parsed(made);
    const std::string install = source["install_id"];
    json records = json::array();
    for (const auto& resource : source["resources"]) {
        if (resource["id"] != "overlay-erp-documents") {
            records.push_back({{"id", resource["id"]},
                               {"kind", resource["kind"]},
                               {"status", "created"},
                               {"provider_id", "pid-" + resource["id"].get<std::string>()}});
        }
    }
    planner.dir.write(
        fs::relative(planner.install_dir(install) / "state.json", planner.dir.path()).string(),
        json{{"schema", "state/v1"},
             {"install_id", install},
             {"provider", "aws"},
             {"region", "eu-west-1"},
             {"resources", records}}
            .dump());

    const auto r = planner.from_needs(
        needs_path("aws"), "b",
        {"--overlay", overlay, "--name", "new", "--restore-from", install, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto plan = parsed(r);
    std::string bucket;
    json grants;
    for (const auto& resource : plan["resources"]) {
        if (resource["id"] == "overlay-erp-documents") {
            EXPECT_FALSE(resource.contains("adopt"));
            bucket = resource["parameters"]["name"];
        }
        if (resource["id"] == "iam-role") {
            EXPECT_EQ(resource["adopt"]["from_install"], install);
            grants = resource["parameters"]["overlay_grants"];
        }
    }
    ASSERT_FALSE(bucket.empty());
    for (const auto& grant : grants) {
        EXPECT_NE(grant["bucket"], bucket) << grant;
    }
    ASSERT_EQ(plan["overlay_permissions"].size(), 1U);
    EXPECT_EQ(plan["overlay_permissions"][0]["status"], "not-granted");
    EXPECT_NE(plan["overlay_permissions"][0]["reason"].get<std::string>().find("do not name bucket "
                                                                               + bucket + ";"),
              std::string::npos)
        << plan["overlay_permissions"][0];
}

// An overlay whose ids are valid but too long for the step ids they make: `validate` accepts
// it, and `plan` plans it, refusing each such row by name with the limit and building the rest.
TEST(PlanCommand, AnOverlayThatValidatesIsPlannedRowsTooLongForStepIdsRefusedAlone) {
    const Planner planner;
    auto overlay = json::parse(slurp(examples_dir / "overlay-drovik-erp.json"));
    const std::string bucket(60, 'b');
    const std::string certificate(44, 'c');
    const std::string zone = std::string(48, 'z') + ".com";
    overlay["resources"].push_back({{"id", bucket},
                                    {"per", "install"},
                                    {"provider_type", {{"aws", "s3-bucket"}}},
                                    {"price", {{"monthly_cents", 100}, {"basis", "hand-set"}}}});
    overlay["resources"].push_back({{"id", certificate},
                                    {"per", "install"},
                                    {"provider_type", {{"aws", "tls-certificate"}}},
                                    {"domains", {"api.example.com"}}});
    overlay["resources"].push_back({{"id", "far-record"},
                                    {"per", "install"},
                                    {"provider_type", {{"aws", "dns-record"}}},
                                    {"zone", zone},
                                    {"name", "www." + zone},
                                    {"type", "A"}});
    const auto file = planner.dir.write("long-ids.json", overlay.dump());
    const auto valid = run_tool({.args = {"validate", file.string()}});
    EXPECT_EQ(valid.status, 0) << valid.err;

    const auto r =
        planner.from_needs(needs_path("aws"), "b", {"--overlay", file.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto plan = parsed(r);
    std::map<std::string, std::string> refused;
    for (const auto& row : plan["not_buildable"]) {
        refused[row["id"]] = row["reason"];
    }
    for (const auto& id : {bucket, certificate, std::string("far-record")}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(refused.contains(id));
        EXPECT_NE(refused[id].find("a step id has at most 64"), std::string::npos) << refused[id];
        EXPECT_TRUE(refused[id].ends_with("nothing is created for " + id)) << refused[id];
    }
    std::set<std::string> ids;
    for (const auto& resource : plan["resources"]) {
        const std::string id = resource["id"];
        EXPECT_LE(id.size(), 64U) << id;
        ids.insert(id);
    }
    // The example's own rows are planned as before.
    for (const auto* id : {"overlay-erp-documents", "overlay-erp-api-record",
                           "overlay-erp-api-cert-issued", "overlay-erp-tunnel"}) {
        EXPECT_TRUE(ids.contains(id)) << id;
    }
}

TEST(PlanCommand, NoSecretAnswerReachesTheStoreOrTheOutput) {
    const Planner planner;
    const std::string secret = "cf-SECRET-token-8d1f0c2b9e";
    auto needs = json::parse(slurp(needs_path("aws")));
    needs["overlay_answers"] = {{"cf_api_token", secret}};
    const auto needs_file = planner.dir.write("needs.json", needs.dump());
    const auto overlay = (examples_dir / "overlay-drovik-erp.json").string();
    std::string seen;
    for (const auto* shape : {"a", "b"}) {
        const auto r =
            planner.from_needs(needs_file.string(), shape, {"--overlay", overlay, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto plan = parsed(r);
        EXPECT_EQ(plan["overlay_secrets"], json::array({"cf_api_token"}));
        EXPECT_EQ(plan["needs_resolved"]["overlay_answers"]["cf_api_token"],
                  (json{{"secret", true}}));
        seen += r.out + r.err;
        // The screen shows the overlay's answers, the secret one masked.
        const auto screen = planner.from_needs(needs_file.string(), shape, {"--overlay", overlay});
        ASSERT_EQ(screen.status, 0) << screen.err;
        EXPECT_NE(screen.out.find("cf_api_token=(secret)"), std::string::npos) << screen.out;
        seen += screen.out + screen.err;
    }
    // An alternatives document edited by hand to carry the value itself.
    auto alternatives = advised("aws", true);
    alternatives["needs_resolved"]["overlay_answers"]["cf_api_token"] = secret;
    const auto alt_path = planner.dir.write("alternatives.json", alternatives.dump());
    const auto edited =
        planner.run({"--alternatives", alt_path.string(), "--shape", "a", "--name", "edited"});
    ASSERT_EQ(edited.status, 0) << edited.err;
    seen += edited.out + edited.err;

    const auto files = planner.files();
    EXPECT_GE(files.size(), 6U);
    for (const auto& [path, content] : files) {
        EXPECT_EQ(content.find(secret), std::string::npos) << path;
    }
    EXPECT_EQ(seen.find(secret), std::string::npos);
}

TEST(PlanCommand, TheInstallationsLockAndStateDecideWhetherItIsWritten) {
    const Planner planner;
    const auto first = planner.from_needs(needs_path("aws"), "a", {"--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string install = parsed(first)["install_id"];
    const auto dir = planner.install_dir(install);
    fs::remove(dir / "plan.json");

    {
        // Another run (this test process) holds the installation: nothing is written.
        clock::TestClock clock;
        const apply::state::Store store(planner.store, clock);
        auto held = store.lock(install);
        ASSERT_TRUE(held) << held.error().message();
        const auto r = planner.from_needs(needs_path("aws"), "a");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(install), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "plan.json"));
    }

    // An applied installation is refused by name.
    planner.dir.write(fs::relative(dir / "state.json", planner.dir.path()).string(),
                      json{{"schema", "state/v1"},
                           {"install_id", install},
                           {"provider", "aws"},
                           {"region", "eu-west-1"},
                           {"resources", {{{"id", "instance"}, {"status", "created"}}}}}
                          .dump());
    const auto applied = planner.from_needs(needs_path("aws"), "a");
    EXPECT_EQ(applied.status, 2);
    EXPECT_EQ(applied.err, "dizazuzaviru: install " + install
                               + " is already applied; a plan is immutable once applied, so a "
                                 "changed need is a new plan with a new install name\n");
    EXPECT_FALSE(fs::exists(dir / "plan.json"));
}

TEST(PlanCommand, ANamedProviderThatCannotBeMadeIsNoError) {
    const Planner planner;
    // No credential source anywhere: the live AWS provider cannot be made, and no request leaves.
    const auto live = planner.from_needs(
        needs_path("aws"), "a", {},
        {{"DIZAZUZAVIRU_PROVIDER", "live"},
         {"AWS_ACCESS_KEY_ID", std::nullopt},
         {"AWS_SECRET_ACCESS_KEY", std::nullopt},
         {"AWS_PROFILE", std::nullopt},
         {"AWS_CONFIG_FILE", (planner.dir / "no-aws-config").string()},
         {"AWS_SHARED_CREDENTIALS_FILE", (planner.dir / "no-aws-credentials").string()},
         {"AWS_EC2_METADATA_DISABLED", "true"}});
    ASSERT_EQ(live.status, 0) << live.err;
    EXPECT_TRUE(live.err.starts_with("quota: NOT READ (provider unavailable: ")) << live.err;
    EXPECT_EQ(std::count(live.err.begin(), live.err.end(), '\n'), 1);

    const auto tape = (planner.dir / "missing-tape.json").string();
    const auto replay = planner.from_needs(needs_path("aws"), "a", {"--replay", tape});
    EXPECT_EQ(replay.status, 2);
    EXPECT_TRUE(replay.err.starts_with("dizazuzaviru: ")) << replay.err;

    // A tape of the plan's cloud is taken (an empty one answers no reading, so every quota is
    // unread and the plan still goes on); one of the other cloud is refused.
    const std::string calls = R"("scenario": "s", "recorded_from": "r", "token_seed": null,
        "calls": []})";
    const auto aws_tape =
        planner.dir.write("aws-tape.json", R"({"schema": "k4-tape/v1", "cloud": "aws", )" + calls);
    const auto azure_tape = planner.dir.write(
        "azure-tape.json", R"({"schema": "k4-tape/v1", "cloud": "azure", )" + calls);
    const auto taped =
        planner.from_needs(needs_path("aws"), "a", {"--replay", aws_tape.string(), "--json"});
    ASSERT_EQ(taped.status, 0) << taped.err;
    EXPECT_TRUE(taped.err.starts_with("quota: L-1216C47A NOT READ (provider unavailable: the tape "
                                      "aws/s carries no quota read at call #1"))
        << taped.err;
    const auto other =
        planner.from_needs(needs_path("aws"), "a", {"--replay", azure_tape.string()});
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.err, "dizazuzaviru: the plan is for aws and the provider is azure; nothing "
                         "was created or removed\n");

    // --record without a provider writes no tape; with one the tape keeps the plan it read for.
    const auto record = (planner.dir / "new-tape.json").string();
    const auto recorded = planner.from_needs(needs_path("aws"), "b", {"--record", record});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_FALSE(fs::exists(record));
    const auto replayed = planner.from_needs(
        needs_path("aws"), "b", {"--replay", aws_tape.string(), "--record", record, "--json"});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    const auto written = json::parse(slurp(record));
    EXPECT_EQ(written["schema"], "k4-tape/v1");
    EXPECT_EQ(written["plan"]["install_id"], parsed(replayed)["install_id"]);
    ASSERT_FALSE(written["calls"].empty());
    EXPECT_EQ(written["calls"][0]["call"], "s3-gateway-on-route-table");
}

} // namespace
} // namespace dizazuzaviru::testkit::plan_test
