// The plan document built from a choice and the alternatives it names: the refusals in the
// order an operator meets them, the install id and tokens, the members each shape carries, the
// overlay's steps, the user-data check, the installation's standing in the store and the
// take-over of a restore source by provider id.
#include "documents/schema.hpp"
#include "plans/plan_document.hpp"
#include "plans/tokens.hpp"
#include "resources/resources.hpp"
#include "store/plan_file.hpp"
#include "support/plan_inputs.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::plan_document_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::advised;
using testkit::choice_of;

// One test's surroundings: a temporary directory, a clock the test controls and a store below that
// directory. Members are initialised in the order they are declared, so dir and clock must stay
// above store, which is built from both.
struct World {
    testkit::TempDir dir;
    // Mutable because the tests hold a const World and still move the time forward.
    mutable clock::TestClock clock;
    state::Store store{dir / "store", clock};

    // Passes the optional arguments in another order than plan_document takes them: here the seed
    // comes before the scope, there the scope comes first.
    std::expected<json, error::Error>
    plan(const json& choice, const json& alternatives,
         const std::optional<std::string>& seed = std::nullopt,
         const std::optional<resources::AzureScope>& scope = std::nullopt) const {
        return plan_document(choice, alternatives, store, scope, seed);
    }
    // For plans that are expected to succeed. It returns a value, so it cannot use ASSERT; a
    // refusal is recorded as a failure with its message and the caller receives a null document.
    json planned(const json& choice, const json& alternatives,
                 const std::optional<std::string>& seed = std::nullopt) const {
        auto p = plan(choice, alternatives, seed);
        EXPECT_TRUE(p) << p.error().message();
        return p ? *p : json();
    }
    // A state of the install whose records have these statuses.
    void state_with(const std::string& install, const std::vector<state::Status>& statuses,
                    std::optional<std::string> overlay_version = std::nullopt) const {
        state::State s;
        s.install_id = install;
        s.provider = "aws";
        s.region = "eu-west-1";
        int n = 0;
        for (auto status : statuses) {
            state::Record r;
            // The ids step-0, step-1 and so on match no step of a real plan, so what the store
            // concludes about the installation rests on the statuses alone.
            r.id = "step-" + std::to_string(n++);
            r.status = status;
            s.resources.push_back(r);
        }
        // Left unset unless given, which stands for an installation applied without an overlay.
        if (overlay_version) {
            s.overlay_version = state::Text{*overlay_version};
        }
        // ASSERT leaves only this helper, not the calling test, which would run on without the
        // state.
        ASSERT_TRUE(store.save_state(s));
    }
    // The store's directory itself must be absent, so even an empty folder made during a refused
    // plan would count as a write.
    bool nothing_written() const { return !fs::exists(dir / "store"); }
};

// Step ids in plan order, which the tests compare as a whole or index by position.
std::vector<std::string> ids(const json& plan) {
    std::vector<std::string> out;
    for (const auto& r : plan["resources"]) {
        out.push_back(r["id"]);
    }
    return out;
}

// The reference points into the given plan, so the plan has to outlive it.
const json& resource(const json& plan, const std::string& id) {
    for (const auto& r : plan["resources"]) {
        if (r["id"] == id) {
            return r;
        }
    }
    // There is no step to refer to, so it throws; GoogleTest reports the exception as a failure of
    // the test.
    throw std::runtime_error("no resource " + id);
}

TEST(PlanDocument, RefusalsComeBeforeAnythingIsWritten) {
    const auto aws = advised("aws");
    // A choice carries the hash of the alternatives document it was made from. This copy is
    // changed after that, and any edit, even to a single number, gives another hash.
    auto changed = aws;
    changed["needs_resolved"]["tenants"] = 5;
    // Here and in the other edited copies used below, the choice is made from the edited document.
    // The hashes then agree, and the refusal comes from the edit itself.
    auto excluded = aws;
    excluded["alternatives"][0]["excluded_by"] = "private_networking needs a bastion";
    auto upper = aws;
    upper["alternatives"][0]["cloud"] = "AWS";
    auto no_address = aws;
    // Removes the address line from all the alternatives, leaving shape b without a line that its
    // steps need.
    for (auto& alt : no_address["alternatives"]) {
        json kept = json::array();
        for (const auto& l : alt["lines"]) {
            if (l["resource"] != "elastic-ip") {
                kept.push_back(l);
            }
        }
        alt["lines"] = kept;
    }
    // The opposite case: a priced line that no step of the shape would create.
    auto stray = aws;
    stray["alternatives"][0]["lines"].push_back({{"resource", "bastion"}, {"monthly_cents", 1}});
    // The names in the order in which the message lists them, which is not alphabetical.
    const std::string keys =
        "instance_sku, allowed_cidr, noncurrent_days, ha, estate_cidr, pooled_port, tenant_port, "
        "idle_stop, zizizoz_binary_url, zizizoz_binary_sha256, estate_sku, directory_sku, "
        "safekeeper_sku, pg_password, lake_in_bucket, zizizoz_artifact_url, "
        "zizizoz_artifact_sha256, zizizoz_artifact_version, quota";
    // No installation of this name is in the store. The expected message is about the shape, so
    // the shape is checked before the source's state is looked for.
    auto restore_a = choice_of(aws, "a");
    restore_a["restore_from"] = "erp-0a0b0c";
    // Holds just one member of a restore point; shape a is refused before the absent ones matter.
    auto point_a = choice_of(aws, "a");
    point_a["restore_point"] = {{"source_install", "x"}};

    struct Case {
        const char* name;
        json choice;
        json alternatives;
        std::optional<std::string> seed;
        // The beginning of the expected message, so a row may stop early where the rest is already
        // covered by another row.
        std::string message;
    };
    // Some rows carry two faults to pin the order of the checks: a bad seed is reported before an
    // empty choice. The overrides zz and b give b, because a json object iterates by sorted key.
    // The two port rows differ in number type: a C++ int is stored as signed, while a parsed 65536
    // is stored as unsigned, and both must meet the limit of 65535.
    const Case cases[] = {
        {"a seed of seven digits", choice_of(aws, "a"), aws, "abcdef1",
         "plan --token-seed is not valid: token seed \"abcdef1\" must be 8 to 64 hex digits (it "
         "is hashed into every client token)"},
        {"a bad seed before a bad choice", json::object(), aws, "xyz", "plan --token-seed"},
        {"an unknown override, the first in order",
         choice_of(aws, "a", "erp", {{"zz", 1}, {"b", 2}}), aws, std::nullopt,
         "choice/v1 is not valid: override \"b\" is not one the engine takes (" + keys + ")"},
        {"a quota override in capitals", choice_of(aws, "a", "erp", {{"quota", "SKIP"}}), aws,
         std::nullopt,
         "choice/v1 is not valid: override quota=SKIP is not one the engine takes: the one value "
         "is skip (an exceeded service quota is printed, not refused)"},
        {"a quota override of true", choice_of(aws, "a", "erp", {{"quota", true}}), aws,
         std::nullopt, "choice/v1 is not valid: override quota=true is not"},
        {"a port past 16 bits", choice_of(aws, "a", "erp", {{"pooled_port", 70000}}), aws,
         std::nullopt, "choice/v1 is not valid: override pooled_port=70000 is above 65535"},
        {"a port past 16 bits, as read from a file",
         choice_of(aws, "a", "erp", json::parse(R"({"tenant_port": 65536})")), aws, std::nullopt,
         "choice/v1 is not valid: override tenant_port=65536 is above 65535"},
        {"install name Prod", choice_of(aws, "a", "Prod"), aws, std::nullopt,
         "choice/v1 is not valid: install_name \"Prod\" must be 1-40 characters of a-z, 0-9 and "
         "'-', not beginning with '-' (it names cloud resources, and the commands that name the "
         "install would read a leading '-' as an option)"},
        {"an install name read as an option", choice_of(aws, "a", "-h"), aws, std::nullopt,
         "choice/v1 is not valid: install_name \"-h\" must be 1-40 characters of a-z, 0-9 and "
         "'-', not beginning with '-'"},
        {"an install name of 41", choice_of(aws, "a", std::string(41, 'a')), aws, std::nullopt,
         "choice/v1 is not valid: install_name \"" + std::string(41, 'a') + "\" must be"},
        {"another alternatives document", choice_of(aws, "a"), changed, std::nullopt,
         "choice/v1 is not valid: alternatives_id " + state::sha256_of(aws)
             + " is not the sha256 of the alternatives document given (" + state::sha256_of(changed)
             + "); a choice is made from one alternatives document and planned from the same "
               "one"},
        {"an excluded alternative", choice_of(excluded, "a"), excluded, std::nullopt,
         "choice/v1 is not valid: alternative (a) is excluded: private_networking needs a "
         "bastion"},
        {"a cloud in capitals", choice_of(upper, "a"), upper, std::nullopt,
         "plan/v1 is not valid: cloud \"AWS\" is neither aws nor azure"},
        {"a restore arm on shape a", restore_a, aws, std::nullopt,
         "choice/v1 is not valid: restore_from \"erp-0a0b0c\" is a shape (b) arm (a new VM from "
         "the bucket); shape (a) has no bucket to restore from"},
        {"a restore point on shape a", point_a, aws, std::nullopt,
         "choice/v1 is not valid: restore_point is a shape (b) arm (a new install from a point "
         "of a (b) install's bucket); shape (a) has none"},
        {"a missing line", choice_of(no_address, "b"), no_address, std::nullopt,
         "alternatives/v1 is not valid: alternative (b) has no elastic-ip line"},
        {"a line no step realises", choice_of(stray, "a"), stray, std::nullopt,
         "the shape (a) engine has no resource for the priced line \"bastion\""},
        {"a choice of another schema", json{{"schema", "choice/v2"}}, aws, std::nullopt,
         "refused: document \"choice\" carries version v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A World for each row, so that the check for written files speaks of this refusal alone.
        const World world;
        const auto p = world.plan(c.choice, c.alternatives, c.seed);
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().message().starts_with(c.message)) << p.error().message();
        EXPECT_TRUE(world.nothing_written());
    }
}

TEST(PlanDocument, NamesAndOverridesThatPass) {
    const auto aws = advised("aws");
    const World world;
    // Names at the edge of the rule: the full 40 characters, a leading digit, and a trailing or
    // doubled '-'. Only a leading '-' is refused.
    for (const auto& name : {std::string(40, 'z'), std::string("0-"), std::string("a--b-")}) {
        SCOPED_TRACE(name);
        const auto p = world.planned(choice_of(aws, "a", name, {{"quota", "skip"}}), aws);
        // The install id is the name, a '-' and a further part, so a name that itself ends in '-'
        // gives two in a row.
        EXPECT_TRUE(p["install_id"].get<std::string>().starts_with(name + "-"));
    }
    // The database password is no override the plan keeps: it is dropped before the install
    // id is formed.
    const auto plain = world.planned(choice_of(aws, "b"), aws);
    // The password differs from the plain plan in the input only; equal ids show that it had no
    // part in forming the id.
    const auto with_password =
        world.planned(choice_of(aws, "b", "erp", {{"pg_password", "Hunter2-pw"}}), aws);
    EXPECT_EQ(with_password["install_id"], plain["install_id"]);
    EXPECT_EQ(with_password["overrides"], json::object());
    // Searches the whole document as text, so a password copied into a step's parameters would be
    // found as well as one left among the overrides.
    EXPECT_EQ(with_password.dump().find("Hunter2-pw"), std::string::npos);
    // Any override that is kept moves the id; the order of the keys does not.
    const auto sized = world.planned(choice_of(aws, "b", "erp", {{"noncurrent_days", 30}}), aws);
    EXPECT_NE(sized["install_id"], plain["install_id"]);
    EXPECT_EQ(sized["overrides"], (json{{"noncurrent_days", 30}}));
}

TEST(PlanDocument, TheSameSeedGivesTheSameResources) {
    const auto aws = advised("aws");
    const World world;
    const auto choice = choice_of(aws, "b");
    const auto first = world.planned(choice, aws, "ABCDEF0123456789");
    // Moves the clock between two otherwise equal plans. Only planned_at may change; a time that
    // slipped into a token or a name would make the resources differ.
    world.clock.advance(std::chrono::hours(1));
    const auto second = world.planned(choice, aws, "ABCDEF0123456789");
    EXPECT_EQ(first["resources"], second["resources"]);
    EXPECT_EQ(first["install_id"], second["install_id"]);
    // The seed is kept as typed, capitals included, so the plan can be made again from it.
    EXPECT_EQ(first["token_seed"], "ABCDEF0123456789");
    EXPECT_NE(first["planned_at"], second["planned_at"]);
    const std::string install = first["install_id"];
    // A token depends on the seed, the install id and the step id, so two steps of one plan do not
    // share a token and the same step in another installation gets another one.
    EXPECT_EQ(resource(first, "instance")["client_token"],
              seeded_token("ABCDEF0123456789", install, "instance"));
    EXPECT_EQ(resource(first, "bucket")["client_token"],
              seeded_token("ABCDEF0123456789", install, "bucket"));
    // The bucket's name follows from the install id, not from the seed, so it is the same for each
    // plan of this choice.
    EXPECT_EQ(resource(first, "bucket")["parameters"]["name"], "zizizoz-" + install);

    // The same hex digits in lower case give other tokens: the seed is used as text and not as the
    // number it spells.
    const auto other = world.planned(choice, aws, "abcdef0123456789");
    EXPECT_NE(resource(other, "instance")["client_token"],
              resource(first, "instance")["client_token"]);
    // Without a seed the tokens are drawn anew each time, so two plans of one choice differ in
    // them, and no token_seed member appears.
    const auto random = world.planned(choice, aws);
    const auto again = world.planned(choice, aws);
    EXPECT_FALSE(random.contains("token_seed"));
    EXPECT_NE(resource(random, "instance")["client_token"],
              resource(again, "instance")["client_token"]);
    EXPECT_NE(resource(random, "bucket")["client_token"], resource(again, "bucket")["client_token"])
        << "a bucket's token is minted like any other, never its name";
    EXPECT_NE(resource(random, "bucket")["client_token"], "zizizoz-" + install);
}

TEST(PlanDocument, MembersOfEachShapeAndCloud) {
    const World world;
    const auto aws = advised("aws");
    const auto azure = advised("azure");
    // Subscription and resource group, joined below into the group's full resource id.
    const resources::AzureScope scope{"sub-1", "ops-rg"};

    const auto a = world.planned(choice_of(aws, "a"), aws);
    // The plan is also checked against its schema, which covers members that the comparisons below
    // do not name.
    EXPECT_TRUE(schema::check_document(a, "plan"));
    EXPECT_EQ(a["schema"], "plan/v1");
    EXPECT_EQ(a["provider"], "aws");
    EXPECT_EQ(a["region"], "eu-west-1");
    EXPECT_EQ(a["install_tag"], "dizazuzaviru:install=" + a["install_id"].get<std::string>());
    EXPECT_EQ(a["alternative"], aws["alternatives"][0]);
    EXPECT_EQ(a["needs_resolved"], aws["needs_resolved"]);
    EXPECT_EQ(a["credentials"]["path"], "sdk-default-chain");
    EXPECT_EQ(a["zizizoz"]["source"], "matrix");
    // Two kinds of absence are kept apart. These members are present with a null value, while
    // those checked with contains are left out. For a const json, operator[] requires the key to
    // exist, so a member that may be missing must be tested with contains first.
    EXPECT_TRUE(a["rendered_template"].is_null());
    EXPECT_TRUE(a["restore_from"].is_null());
    EXPECT_FALSE(a.contains("capabilities"));
    EXPECT_FALSE(a.contains("installable"));
    EXPECT_FALSE(a.contains("overlay_name"));
    EXPECT_FALSE(a.contains("not_buildable"));
    EXPECT_EQ(ids(a), (std::vector<std::string>{
                          "security-group", "instance", "data-volume", "volume-attachment",
                          "elastic-ip", "address-association", "snapshot-policy", "box-ready"}));
    auto reversed = ids(a);
    std::reverse(reversed.begin(), reversed.end());
    // Teardown is the exact reverse of creation, so a step is removed before the steps it depends
    // on: the address association before the instance and the address.
    EXPECT_EQ(a["teardown_order"], reversed);
    // The scope binds Azure plans only.
    const auto scoped_aws = world.plan(choice_of(aws, "a", "other"), aws, std::nullopt, scope);
    ASSERT_TRUE(scoped_aws);
    // A scope given to an AWS plan is ignored, not refused.
    EXPECT_TRUE((*scoped_aws)["scope"].is_null());

    const auto b = world.planned(choice_of(aws, "b"), aws);
    EXPECT_EQ(b["capabilities"], json::array({"lake-in-bucket"}));
    EXPECT_FALSE(b.contains("capability_notes"));
    // Marks the step as holding data; the bucket is the one that keeps a shape b installation's
    // objects.
    EXPECT_EQ(resource(b, "bucket")["data_bearing"], true);
    // The instance waits for the bucket as well as for its network and role, since its boot data
    // refers to that bucket's prefix.
    EXPECT_EQ(resource(b, "instance")["depends_on"],
              json::array({"security-group", "instance-profile", "bucket"}));

    const auto azure_a = world.plan(choice_of(azure, "a"), azure, std::nullopt, scope);
    ASSERT_TRUE(azure_a) << azure_a.error().message();
    EXPECT_EQ((*azure_a)["scope"],
              (json{{"from_env", "AZURE_RESOURCE_GROUP"},
                    {"resource_group", "/subscriptions/sub-1/resourceGroups/ops-rg"}}));
    // The resource group is the one named by the scope, so its token is the group's full id and
    // not a minted value.
    EXPECT_EQ(resource(*azure_a, "resource-group")["client_token"],
              "/subscriptions/sub-1/resourceGroups/ops-rg");
    EXPECT_EQ(ids(*azure_a), (std::vector<std::string>{
                                 "resource-group", "virtual-network", "network-security-group",
                                 "public-ip", "network-interface", "data-disk", "virtual-machine",
                                 "vm-ready", "backup-policy"}));

    // Planned without a scope, which is allowed: the step list still begins with the resource
    // group.
    const auto azure_b = world.planned(choice_of(azure, "b"), azure);
    EXPECT_EQ(azure_b["capabilities"], json::array());
    // Where the capability is not available the plan gives the reason as a note instead of leaving
    // it out silently.
    EXPECT_TRUE(azure_b["capability_notes"]["lake-in-bucket"].is_string());
    EXPECT_EQ(ids(azure_b),
              (std::vector<std::string>{
                  "resource-group", "virtual-network", "network-security-group", "storage-account",
                  "blob-container", "managed-identity", "role-assignment", "public-ip",
                  "network-interface", "data-disk", "virtual-machine", "vm-ready"}));
    EXPECT_NE(resource(azure_b, "storage-account")["client_token"],
              resource(azure_b, "storage-account")["parameters"]["name"])
        << "a storage account's name is no token";
    // Left alone, the missing capability is only noted; asking for it with an override turns it
    // into a refusal.
    const auto lake = world.plan(choice_of(azure, "b", "erp", {{"lake_in_bucket", true}}), azure);
    ASSERT_FALSE(lake);
    EXPECT_NE(lake.error().message().find("lake-in-bucket is AWS-only"), std::string::npos);
}

TEST(PlanDocument, TheReleaseComesFromTheChoiceTheTableOrTheOverride) {
    const World world;
    auto aws = advised("aws");
    const auto newest = world.planned(choice_of(aws, "a"), aws);
    // With no version in the choice, the first entry of the release table is used.
    EXPECT_EQ(newest["zizizoz"]["version"], resources::release_table()[0].version);

    auto asked = choice_of(aws, "a");
    // Takes the third entry, so that a plan which ignored the choice and used the default would be
    // noticed.
    asked["zizizoz_version"] = resources::release_table()[2].version;
    EXPECT_EQ(world.planned(asked, aws)["zizizoz"]["version"],
              resources::release_table()[2].version);
    asked["zizizoz_version"] = "0.0.1";
    const auto unknown = world.plan(asked, aws);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("0.0.1"), std::string::npos);

    // The choice still names the unknown version 0.0.1 refused just above. That it now succeeds
    // shows that an overridden artifact is taken without consulting the table.
    json own = {{"zizizoz_artifact_url", "https://mirror.example.com/z.tar.gz"},
                {"zizizoz_artifact_sha256", std::string(64, 'b')},
                {"zizizoz_artifact_version", "1.9.0"}};
    asked["overrides"] = own;
    const auto overridden = world.planned(asked, aws);
    // Compares the whole member, so a field left over from the release table would fail as well.
    EXPECT_EQ(overridden["zizizoz"], (json{{"artifact_sha256", std::string(64, 'b')},
                                           {"artifact_url", "https://mirror.example.com/z.tar.gz"},
                                           {"source", "override"},
                                           {"version", "1.9.0"}}));
    // The address must also reach the values handed to the boot script, or the machine would fetch
    // something other than what the plan states.
    EXPECT_EQ(resource(overridden, "instance")["parameters"]["user_data_vars"]["url"],
              "https://mirror.example.com/z.tar.gz");

    // A release the box script could not carry is refused now, not at the machine's first boot.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"zizizoz_artifact_url", "http://mirror.example.com/z.tar.gz"},
             {"zizizoz_artifact_url", "https://mirror.example.com/$(reboot)"},
             {"zizizoz_artifact_version", "1.9 ; rm"}}) {
        SCOPED_TRACE(value);
        // Each round spoils one value of an otherwise good set: a plain http address, a shell
        // substitution in the address, and a space with ';' in the version.
        auto bad = own;
        bad[key] = value;
        asked["overrides"] = bad;
        const auto refused = world.plan(asked, aws);
        ASSERT_FALSE(refused);
        // Checks the beginning and the end of the message; the part between them varies with the
        // value.
        EXPECT_TRUE(refused.error().message().starts_with("plan/v1 is not valid: step instance: "
                                                          "user_data_vars "))
            << refused.error().message();
        EXPECT_TRUE(refused.error().message().ends_with("; nothing is planned"));
    }
}

TEST(PlanDocument, AnOverlayBringsItsStepsAfterTheShapesAndTheReadBackBetween) {
    const World world;
    // The second argument adds an overlay to the alternatives document.
    const auto aws = advised("aws", true);
    const auto p = world.planned(choice_of(aws, "b"), aws);
    EXPECT_EQ(p["overlay_name"], "drovik-erp");
    // The plan lists the secret by name only.
    EXPECT_EQ(p["overlay_secrets"], json::array({"cf_api_token"}));
    EXPECT_TRUE(p["ingress"].is_string());
    EXPECT_TRUE(p["overlay_permissions"].is_array());
    EXPECT_TRUE(p["not_buildable"].is_array());
    const auto list = ids(p);
    // Gives a step's position; an id that is not in the list gives the list's length, so the
    // result is a valid position only for a step that exists.
    const auto at = [&](const std::string& id) {
        return std::find(list.begin(), list.end(), id) - list.begin();
    };
    // The read-back step comes right after the shape's own twelve.
    ASSERT_GT(list.size(), 13U);
    // The shape's steps fill positions 0 to 11 and the read-back takes 12. The size check above
    // asks for more than 13 entries, so at least one overlay step follows.
    EXPECT_EQ(list[11], "box-ready");
    EXPECT_EQ(list[12], "user-data-append");
    EXPECT_EQ(p["overlay_user_data"]["step"], "user-data-append");
    EXPECT_EQ(p["overlay_user_data"]["channel"], "console");
    EXPECT_EQ(p["overlay_user_data"]["substitutes"], json::array({"install.id", "install.name"}));
    const auto& instance = resource(p, "instance")["parameters"];
    // The placeholders are already replaced when the plan is made: the text carries the finished
    // install id and the install name, here erp.
    EXPECT_NE(instance["user_data_append"].get<std::string>().find(
                  "install " + p["install_id"].get<std::string>() + " (erp)"),
              std::string::npos);
    int scripts = 0;
    for (const auto& r : p["resources"]) {
        if (r["provider_type"] == "post-install" || r["kind"] == "post-install") {
            ++scripts;
            // Position alone does not say what a script waits for, so each one must also name the
            // read-back step as a dependency.
            EXPECT_NE(
                std::find(r["depends_on"].begin(), r["depends_on"].end(), json("user-data-append")),
                r["depends_on"].end())
                << r["id"];
            EXPECT_GT(at(r["id"]), at("user-data-append"));
        }
        if (r["parameters"].contains("overlay")) {
            // An overlay step sorted in among the shape's own would have a position of 11 or less.
            EXPECT_GT(at(r["id"]), 11) << r["id"];
        }
    }
    // Without this count the loop would pass even if the plan held no scripts.
    EXPECT_EQ(scripts, 2);
    auto reversed = list;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(p["teardown_order"], reversed);

    // An overlay whose DNS record is one of its own tunnel hostnames is refused.
    auto clash = aws;
    // Points the DNS record at a hostname that the overlay's tunnel already serves, so that two
    // parts of the overlay claim one name.
    for (auto& row : clash["overlay"]["resources"]) {
        if (row["id"] == "erp-api-record") {
            row["ingress"]["name"] = "erp.example.com";
        }
    }
    const auto refused = world.plan(choice_of(clash, "a", "clash"), clash);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("overlay/v1 is not valid: "))
        << refused.error().message();
}

TEST(PlanDocument, AnAppliedInstallationIsRefusedByNameATornDownOneArchived) {
    const auto aws = advised("aws");
    const auto choice = choice_of(aws, "a");
    // Works out the install id in a World of its own, so that each block below can store a state
    // under that id before its first plan. This relies on the id being the same in each World.
    const World probe;
    const std::string install = probe.planned(choice, aws)["install_id"];
    using S = state::Status;

    {
        const World world;
        // One created record is enough to count as applied, even next to one that is still only
        // planned.
        world.state_with(install, {S::planned, S::created});
        const auto p = world.plan(choice, aws);
        ASSERT_FALSE(p);
        EXPECT_TRUE(std::holds_alternative<error::Error::AlreadyApplied>(p.error().value()));
        EXPECT_EQ(p.error().message(),
                  "install " + install
                      + " is already applied; a plan is immutable once applied, so a changed "
                        "need is a new plan with a new install name");
    }
    {
        const World world;
        // The failed record keeps this installation from counting as torn down, and it was applied
        // with overlay 2.0. The new plan has no overlay, so the refusal reports the change from
        // 2.0 to "(none)" and not a plain repeat.
        world.state_with(install, {S::deleted, S::failed}, "2.0");
        const auto p = world.plan(choice, aws);
        ASSERT_FALSE(p);
        const auto* moved = std::get_if<error::Error::OverlayChanged>(&p.error().value());
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->applied_version, "2.0");
        EXPECT_EQ(moved->plan_version, "(none)");
    }
    {
        const World world;
        // With nothing but deleted and planned records no resource is left, so the plan goes ahead
        // and the old state is moved aside under a new name instead of being overwritten.
        world.state_with(install, {S::deleted, S::planned});
        const auto dir = world.dir / "store" / "installs" / install;
        ASSERT_TRUE(world.plan(choice, aws));
        EXPECT_FALSE(fs::exists(dir / "state.json"));
        // The archive's name ends in the time of the move. It can be written here as a constant
        // because this World's clock is not advanced.
        EXPECT_TRUE(fs::exists(dir / fmt::format("state.torn-down-{}.json", 1'700'000'000)));
        EXPECT_NE(testkit::slurp(dir / "apply.log").find("torn-down"), std::string::npos);
    }
    {
        const World world;
        // Nothing has been created yet, so planning again is allowed, and the state file must stay
        // the same to the byte.
        world.state_with(install, {S::planned, S::planned});
        const auto dir = world.dir / "store" / "installs" / install;
        const auto before = testkit::slurp(dir / "state.json");
        ASSERT_TRUE(world.plan(choice, aws));
        EXPECT_EQ(testkit::slurp(dir / "state.json"), before);
    }
}

// A source installation of shape b as an apply leaves it: its saved plan, and a state whose
// records carry the given statuses and provider ids.
struct Source {
    std::string install;
    json plan;
};

// In the map an empty status means that the step gets no record at all; a step that is not in the
// map is recorded as created.
Source applied_source(const World& world, const json& aws,
                      const std::map<std::string, std::optional<state::Status>>& statuses = {}) {
    // Uses the name "old", so its install id differs from that of the plans made from it, and a
    // fixed seed to make its tokens repeatable.
    auto built = world.planned(choice_of(aws, "b", "old"), aws, "0123456789abcdef");
    // The plan has to be saved before the state: plan_finish refuses an installation whose state
    // shows that applying has begun.
    built = *plan_finish(built, world.store);
    const std::string install = built["install_id"];
    state::State s;
    s.install_id = install;
    s.provider = "aws";
    s.region = "eu-west-1";
    for (const auto& r : built["resources"]) {
        const std::string id = r["id"];
        // Starts as created and is replaced only by an entry in the map. That entry may itself be
        // empty, which is why the status is held in an optional.
        auto status = std::optional<state::Status>(state::Status::created);
        if (auto found = statuses.find(id); found != statuses.end()) {
            status = found->second;
        }
        if (!status) {
            continue; // no record at all
        }
        state::Record record;
        record.id = id;
        record.status = *status;
        // Only a created record gets a provider id, made from the step id so that a test can
        // predict it: pid-bucket for the bucket.
        if (*status == state::Status::created) {
            record.provider_id = "pid-" + id;
        }
        if (*status == state::Status::transferred) {
            record.transferred_to = "erp-111111";
        }
        s.resources.push_back(record);
    }
    // The function returns a value, so ASSERT cannot be used here; a failed save is reported and
    // the test runs on.
    EXPECT_TRUE(world.store.save_state(s));
    return {install, built};
}

TEST(PlanDocument, ARestoreSourceIsAdoptedByIdNeverMadeAgain) {
    const auto aws = advised("aws");
    const World world;
    const auto source = applied_source(world, aws);
    auto choice = choice_of(aws, "b");
    choice["restore_from"] = source.install;
    const auto p = world.planned(choice, aws);
    EXPECT_EQ(p["restore_from"], source.install);
    // These four steps belong to the data and the access to it, and are carried over from the
    // source.
    for (const auto* id : {"bucket", "iam-role", "instance-profile", "s3-endpoint"}) {
        SCOPED_TRACE(id);
        const auto& r = resource(p, id);
        EXPECT_EQ(r["adopt"], (json{{"from_install", source.install},
                                    {"provider_id", std::string("pid-") + id}}));
        // An adopted step has no minted token; the id of the existing resource stands in its
        // place.
        EXPECT_EQ(r["client_token"], std::string("pid-") + id);
        // The parameters come from the source's plan unchanged. Worked out from the new install
        // id, they would name resources that do not exist.
        EXPECT_EQ(r["parameters"], resource(source.plan, id)["parameters"]);
    }
    // The machine, its disk, its address and its firewall group are made new, so they carry no
    // adopt member.
    for (const auto* id : {"security-group", "instance", "data-volume", "elastic-ip"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(resource(p, id).contains("adopt"));
    }
    // A step that is made new is named after the new installation, so it cannot collide with the
    // source's.
    EXPECT_EQ(resource(p, "security-group")["parameters"]["name"],
              p["install_id"].get<std::string>() + "-sg");
    EXPECT_EQ(resource(p, "instance")["parameters"]["user_data_vars"]["restore"], true);
    // The bucket's contents lie under the source's install id, so the new machine must read from
    // that prefix and not from its own.
    EXPECT_EQ(resource(p, "instance")["parameters"]["user_data_vars"]["prefix"], source.install);
}

// The taken-over role keeps the source's grants. Its overlay bucket, taken over, is granted
// under its own name; made anew, it is in none of the role's grants and says so.
TEST(PlanDocument, ARestoreSourcesRoleReportsOnlyTheGrantsItHolds) {
    const auto aws = advised("aws", true);
    struct Case {
        const char* name;
        // Empty means that the source's state has no record of the bucket.
        std::optional<state::Status> source_bucket;
        // Whether the overlay bucket is adopted, which also decides its name and the status of its
        // grant.
        bool taken_over;
    };
    const Case cases[] = {
        {"the source's overlay bucket stands", state::Status::created, true},
        {"the source's overlay bucket failed", state::Status::failed, false},
        {"the source has no record of it", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const World world;
        // Only the overlay bucket's status varies; the other steps are created, so the role itself
        // can be adopted in each row.
        const auto source =
            applied_source(world, aws, {{"overlay-erp-documents", c.source_bucket}});
        auto choice = choice_of(aws, "b");
        choice["restore_from"] = source.install;
        const auto p = world.planned(choice, aws);
        const auto& bucket = resource(p, "overlay-erp-documents");
        const std::string name = bucket["parameters"]["name"];
        // A bucket that failed or was never recorded does not refuse the restore, unlike the
        // shape's own bucket or role; it is simply made new.
        EXPECT_EQ(bucket.contains("adopt"), c.taken_over);
        // The names agree exactly when the bucket is adopted; a new one takes a name of its own.
        EXPECT_EQ(name == resource(source.plan, "overlay-erp-documents")["parameters"]["name"],
                  c.taken_over);
        const json& grants = resource(p, "iam-role")["parameters"]["overlay_grants"];
        // The role is adopted with its old grants in each row. Whether a grant is real therefore
        // depends on whether the bucket kept the name those grants mention.
        ASSERT_EQ(grants, resource(source.plan, "iam-role")["parameters"]["overlay_grants"]);
        // Makes sure that there is exactly one row before it is indexed.
        ASSERT_EQ(p["overlay_permissions"].size(), 1U);
        const auto& row = p["overlay_permissions"][0];
        if (c.taken_over) {
            EXPECT_EQ(row["status"], "granted");
            EXPECT_EQ(grants[0]["bucket"], name);
            EXPECT_TRUE(row["reason"].get<std::string>().ends_with("for bucket " + name))
                << row["reason"];
        } else {
            EXPECT_EQ(row["status"], "not-granted");
            EXPECT_NE(grants[0]["bucket"], name);
            // The plan does not refuse and does not claim access either: the row names the source
            // and the bucket that its grants leave out.
            EXPECT_EQ(row["reason"], "the VM's role is taken over from " + source.install
                                         + " as it stands, and its grants do not name bucket "
                                         + name + "; the grant is recorded here and not made");
        }
    }
}

TEST(PlanDocument, ARestoreSourceThatCannotBeTakenOverIsRefused) {
    const auto aws = advised("aws");
    struct Case {
        const char* name;
        std::map<std::string, std::optional<state::Status>> statuses;
        std::string message;
    };
    // Only a created record can be adopted, because it has the provider id. An absent record is
    // reported as "status none", a failed one by its status, and a transferred one by the
    // installation that now holds the resource.
    const Case cases[] = {
        {"no record of the instance profile",
         {{"instance-profile", std::nullopt}},
         "its instance-profile has no created record (status none); nothing to adopt"},
        {"a failed role",
         {{"iam-role", state::Status::failed}},
         "its iam-role has no created record (status failed); nothing to adopt"},
        {"a transferred bucket",
         {{"bucket", state::Status::transferred}},
         "its bucket was already transferred to erp-111111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const World world;
        const auto source = applied_source(world, aws, c.statuses);
        auto choice = choice_of(aws, "b");
        choice["restore_from"] = source.install;
        const auto p = world.plan(choice, aws);
        ASSERT_FALSE(p);
        // Searches for the text instead of comparing the start, as the message has a prefix of its
        // own before restore_from.
        EXPECT_NE(p.error().message().find("restore_from " + source.install + ": " + c.message),
                  std::string::npos)
            << p.error().message();
    }

    const World world;
    auto choice = choice_of(aws, "b");
    choice["restore_from"] = "gone-123456";
    const auto missing = world.plan(choice, aws);
    ASSERT_FALSE(missing);
    // Checks the kind of error and not just its wording: a source without a state is reported with
    // the path where the file was expected.
    const auto* none = std::get_if<error::Error::NoStateFile>(&missing.error().value());
    ASSERT_NE(none, nullptr) << missing.error().message();
    EXPECT_EQ(none->path,
              (world.dir / "store" / "installs" / "gone-123456" / "state.json").string());

    const auto source = applied_source(world, aws);
    // Two levels are unwrapped below: the result of loading, then the state itself, which may be
    // absent.
    auto elsewhere = world.store.load_state(source.install);
    (*elsewhere)->region = "us-east-1";
    // Overwrites the source's state so that only its region differs from the plan's; the records
    // are still good for adoption.
    ASSERT_TRUE(world.store.save_state(**elsewhere));
    choice["restore_from"] = source.install;
    const auto moved = world.plan(choice, aws);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message().find("restore_from " + source.install
                                           + ": that install is on aws us-east-1, this plan is "
                                             "aws eu-west-1"),
              std::string::npos)
        << moved.error().message();
}

TEST(PlanDocument, ARestorePointGivesTheCopyAndTheRestoredFromMember) {
    const auto aws = advised("aws");
    const World world;
    auto choice = choice_of(aws, "b");
    // Unlike restore_from, a restore point brings what the plan needs with it: no installation of
    // this name has a state in the store, and planning still succeeds.
    choice["restore_point"] = {{"source_install", "old-0a0b0c"},
                               {"source_bucket", "zizizoz-old-0a0b0c"},
                               {"source_prefix", "old-0a0b0c"},
                               {"point_id", "p1"},
                               {"at", "2026-12-01T00:00:00Z"},
                               {"objects", {{{"key", "k"}, {"version_id", "v"}, {"size", 40}}}},
                               {"snapshot_id", "snap-1"},
                               {"snapshot_size_gb", nullptr},
                               {"source_endpoint_id", nullptr}};
    const auto p = world.planned(choice, aws);
    // Bytes and object count are taken from the objects listed, here one of 40 bytes. The two
    // members that were null in the choice do not appear.
    EXPECT_EQ(p["restored_from"], (json{{"at", "2026-12-01T00:00:00Z"},
                                        {"bucket", "zizizoz-old-0a0b0c"},
                                        {"bytes", 40},
                                        {"install_id", "old-0a0b0c"},
                                        {"objects", 1},
                                        {"point", "p1"},
                                        {"prefix", "old-0a0b0c"},
                                        {"snapshot_id", "snap-1"}}));
    // The copy is a step of its own near the start, ahead of the machine that will read the data.
    EXPECT_EQ(ids(p)[2], "bucket-copy");
    // The data goes into a new bucket named after the new installation; the source's bucket is
    // only copied from.
    EXPECT_EQ(resource(p, "bucket")["parameters"]["name"],
              "zizizoz-" + p["install_id"].get<std::string>());

    auto both = choice;
    both["restore_from"] = "old-0a0b0c";
    // The restore source is read first; give it a state so the arms' clash is what refuses.
    const auto source = applied_source(world, aws);
    both["restore_from"] = source.install;
    // Both arms are valid by themselves here, so what refuses is the pair.
    const auto refused = world.plan(both, aws);
    ASSERT_FALSE(refused);
    EXPECT_NE(
        refused.error().message().find("restore_point and restore_from are two different arms"),
        std::string::npos);

    auto null_point = choice_of(aws, "a");
    // A null restore point counts as none. Shape a, which refuses a real one, accepts it.
    null_point["restore_point"] = nullptr;
    EXPECT_TRUE(world.plan(null_point, aws));
}

TEST(PlanFinish, SavesBothFilesAsTheStoreReadsThemBack) {
    const auto aws = advised("aws");
    const World world;
    const auto built = world.planned(choice_of(aws, "b"), aws, "0123456789abcdef");
    // Saving is separate from planning: world.planned only builds the document, and plan_finish
    // writes it to the store.
    const auto saved = plan_finish(built, world.store);
    ASSERT_TRUE(saved) << saved.error().message();
    const std::string install = built["install_id"];
    const auto dir = world.dir / "store" / "installs" / install;
    const auto text = testkit::slurp(dir / "plan.json");
    // The saved text is the document indented by two spaces with a final newline, so files can be
    // compared byte for byte.
    EXPECT_EQ(text, built.dump(2) + "\n");
    // Read into the typed plan and written again: the same bytes.
    const auto typed = world.store.load_plan(install);
    ASSERT_TRUE(typed) << typed.error().message();
    // A member that the typed plan did not know would be lost in this round trip and change the
    // text.
    EXPECT_EQ(plan_file::to_json(*typed).dump(2) + "\n", text);
    const auto md = testkit::slurp(dir / "plan.md");
    EXPECT_TRUE(md.starts_with("# DizazUZAviru plan " + install + "\n"));
    // Nothing besides the two files and the lock may remain, such as a temporary file left over
    // from writing.
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        EXPECT_TRUE(name == "plan.json" || name == "plan.md" || name == "lock") << name;
    }
}

TEST(PlanFinish, SavesNothingForAnInstallationAppliedMeanwhile) {
    const auto aws = advised("aws");
    const World world;
    const auto built = world.planned(choice_of(aws, "a"), aws);
    const std::string install = built["install_id"];
    // Stored after the plan was built, as if another run had started in between. The check made
    // while planning has already passed, so plan_finish has to look again; a record that is still
    // creating is enough to refuse.
    world.state_with(install, {state::Status::creating});
    const auto saved = plan_finish(built, world.store);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(std::holds_alternative<error::Error::AlreadyApplied>(saved.error().value()));
    // The refusal must come before the write, so there is no plan file next to the running
    // installation's state.
    EXPECT_FALSE(fs::exists(world.dir / "store" / "installs" / install / "plan.json"));
}

TEST(PlanFile, EveryKindOfPlanReadsBackToItsOwnBytes) {
    const World world;
    // Covers both clouds, both with and without an overlay between them, so that the optional
    // members take part in the round trip.
    const std::pair<json, std::string> inputs[] = {
        {advised("aws", true), "b"}, {advised("azure"), "b"}, {advised("azure", true), "a"}};
    for (const auto& [alternatives, shape] : inputs) {
        SCOPED_TRACE(shape);
        // A fixed seed makes token_seed present, so that member is read back and written too.
        const auto built = world.planned(choice_of(alternatives, shape, "rt"), alternatives,
                                         "00112233445566778899");
        // Goes through the typed plan in memory, without the store.
        const auto typed = plan_file::plan_from_json(built);
        ASSERT_TRUE(typed) << typed.error().message();
        EXPECT_EQ(plan_file::to_json(*typed).dump(2), built.dump(2));
    }
}

TEST(PlanFile, AMemberOfTheWrongTypeIsNamedByItsPath) {
    const World world;
    const auto aws = advised("aws");
    const auto built = world.planned(choice_of(aws, "b"), aws);
    struct Case {
        // Where to put the wrong value, as a JSON pointer; the message names the same place in
        // another notation, so /resources/2/kind becomes $.resources[2].kind.
        std::string pointer;
        json value;
        std::string message;
    };
    const Case cases[] = {
        {"/resources/2/kind", "gizmo", "$.resources[2].kind: must be a kind the engine knows"},
        {"/resources/0/depends_on", json::array({1}), "$.resources[0].depends_on[0]: wrong type"},
        {"/resources/1/data_bearing", "yes", "$.resources[1].data_bearing: must be true or false"},
        {"/token_seed", 5, "$.token_seed: wrong type"},
        {"/restore_from", 5, "$.restore_from: must be a text or null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        // A fresh copy each time, so that exactly one member is wrong and the message can only be
        // about that one.
        auto bad = built;
        // The plan was built without a seed, so for /token_seed this adds the member; for the
        // other rows it replaces an existing value.
        bad[json::json_pointer(c.pointer)] = c.value;
        const auto typed = plan_file::plan_from_json(bad);
        ASSERT_FALSE(typed);
        EXPECT_NE(typed.error().message().find(c.message), std::string::npos)
            << typed.error().message();
        // Nothing of such a plan is saved.
        EXPECT_FALSE(plan_finish(bad, world.store));
    }
    // Checked once after all the rows, which share one World: a plan file from any of them would
    // still be there.
    EXPECT_FALSE(fs::exists(world.dir / "store" / "installs"
                            / built["install_id"].get<std::string>() / "plan.json"));
}

} // namespace
} // namespace dizazuzaviru::apply::plan_document_test
