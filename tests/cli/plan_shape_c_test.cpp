// The plan command for the estate (shape c) as an operator runs it: the example needs, a copy of
// the example price cache, a fixed today, a temporary store, offline throughout.
#include "store/state.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::plan_shape_c_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

struct Operator {
    TempDir dir;
    fs::path cache;
    fs::path store;

    Operator() : cache(dir / "prices"), store(dir / "store") {
        fs::copy(fs::path(source) / "examples" / "prices", cache, fs::copy_options::recursive);
    }

    Outcome run(std::vector<std::string> args) const {
        return run_tool({.args = std::move(args),
                         .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                 {"HOME", (dir / "home").string()},
                                 {"DIZAZUZAVIRU_HOME", store.string()},
                                 {"DIZAZUZAVIRU_PROVIDER", std::nullopt},
                                 {"AZURE_RESOURCE_GROUP", std::nullopt},
                                 {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                 {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}}});
    }
    Outcome plan(const std::string& needs, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"plan",      example(needs),  "--shape",     "c",
                                         "--offline", "--price-cache", cache.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(std::move(args));
    }
    json alternatives(const std::string& needs) const {
        const auto out =
            run({"advise", example(needs), "--offline", "--json", "--price-cache", cache.string()});
        EXPECT_EQ(out.status, 0) << out.err;
        return json::parse(out.out);
    }
    std::vector<std::string> installs() const {
        std::vector<std::string> out;
        if (fs::exists(store / "installs")) {
            for (const auto& e : fs::directory_iterator(store / "installs")) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
    json saved(const std::string& install) const {
        return json::parse(slurp(store / "installs" / install / "plan.json"));
    }
};

const json& resource(const json& plan, std::string_view id) {
    for (const auto& r : plan["resources"]) {
        if (r["id"] == id) {
            return r;
        }
    }
    ADD_FAILURE() << "no resource " << id;
    static const json none;
    return none;
}

// The tenants' price is the first compute line and the first disk line of the alternative,
// carried whole by tenant-1; the others point to it.
void expect_tenant_prices(const json& plan, const std::string& compute, const std::string& disk,
                          std::uint64_t tenants) {
    json first_compute;
    json first_disk;
    for (const auto& line : plan["alternative"]["lines"]) {
        if (line["resource"] == compute && first_compute.is_null()) {
            first_compute = line;
        }
        if (line["resource"] == disk && first_disk.is_null()) {
            first_disk = line;
        }
    }
    const auto& priced = resource(plan, "tenant-1")["cost_line"];
    EXPECT_EQ(priced["lines"], json::array({first_compute, first_disk}));
    EXPECT_EQ(priced["monthly_cents"], first_compute["monthly_cents"].get<std::int64_t>()
                                           + first_disk["monthly_cents"].get<std::int64_t>());
    for (std::uint64_t i = 2; i <= tenants; ++i) {
        EXPECT_EQ(resource(plan, fmt::format("tenant-{}", i))["cost_line"],
                  (json{{"label", fmt::format("priced in tenant-1's line (x {})", tenants)},
                        {"monthly_cents", 0},
                        {"resource", "tenant"}}));
    }
}

TEST(PlanShapeC, AwsPlanFromNeeds) {
    const Operator op;
    const auto out = op.plan("needs-aws.json", {"--json"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto installs = op.installs();
    ASSERT_EQ(installs.size(), 1U);
    const auto plan = op.saved(installs[0]);
    EXPECT_EQ(json::parse(out.out), plan);
    EXPECT_TRUE(fs::exists(op.store / "installs" / installs[0] / "plan.md"));

    EXPECT_EQ(plan["installable"], true);
    EXPECT_FALSE(plan.contains("not_installable"));
    EXPECT_FALSE(plan.contains("capabilities"));
    // The example asks for four tenants: 34 steps of the estate, then one per tenant.
    const std::uint64_t tenants = plan["needs_resolved"]["tenants"]["value"];
    ASSERT_EQ(tenants, 4U);
    ASSERT_EQ(plan["resources"].size(), 34U + tenants);
    EXPECT_EQ(plan["resources"][34]["id"], "tenant-1");
    EXPECT_EQ(plan["resources"].back()["id"], "tenant-4");
    EXPECT_EQ(resource(plan, "tenant-4")["parameters"]["availability_zone"], "eu-west-1a");
    EXPECT_EQ(resource(plan, "tenant-2")["parameters"]["availability_zone"], "eu-west-1b");
    EXPECT_EQ(resource(plan, "tenant-1")["kind"], "tenant");
    EXPECT_EQ(resource(plan, "vpc")["adopt"]["provider_id"], "default");
    expect_tenant_prices(plan, "ec2-instance", "ebs-gp3", tenants);

    // The 32 GB tenant disks of the example, the 136 GB safekeeper disks.
    EXPECT_EQ(resource(plan, "tenant-3")["parameters"]["volume_gb"], 32);
    EXPECT_EQ(resource(plan, "safekeeper-3-data")["parameters"]["size_gb"], 136);
    // The plan names the estate password's secret and never carries a value for it.
    EXPECT_EQ(resource(plan, "estate-directory")["parameters"]["user_data_vars"]["password_secret"],
              "estate_password");
}

TEST(PlanShapeC, AzurePlanIsWrittenAsNotInstallable) {
    const Operator op;
    const auto alternatives = op.alternatives("needs-azure.json");
    const auto file = op.dir.write("alternatives.json", alternatives.dump());
    const auto out = op.run(
        {"plan", "--alternatives", file.string(), "--shape", "c", "--name", "estate", "--json"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto installs = op.installs();
    ASSERT_EQ(installs.size(), 1U);
    EXPECT_TRUE(installs[0].starts_with("estate-"));
    const auto plan = op.saved(installs[0]);
    EXPECT_EQ(plan["installable"], false);
    EXPECT_EQ(plan["not_installable"],
              "NOT YET INSTALLABLE on azure: shape (c)'s Azure apply is plan row A8 (DizazUZAviru "
              "1.1) [D-2026-10-03-7a4b8f]; this plan is the (c) resource list as data, valid "
              "plan/v1, and `apply` of it refuses before any call");
    const std::uint64_t tenants = plan["needs_resolved"]["tenants"]["value"];
    ASSERT_EQ(tenants, 2U);
    ASSERT_EQ(plan["resources"].size(), 30U + tenants);
    EXPECT_EQ(resource(plan, "tenant-2")["kind"], "tenant-vm");
    EXPECT_EQ(resource(plan, "tenant-2")["parameters"]["zone"], "2");
    EXPECT_EQ(resource(plan, "resource-group")["parameters"]["name"],
              fmt::format("{}-rg", installs[0]));
    expect_tenant_prices(plan, "vm", "managed-disk", tenants);
}

TEST(PlanShapeC, ChoiceFileWithOverrides) {
    const Operator op;
    const auto alternatives = op.alternatives("needs-aws.json");
    const auto alt_file = op.dir.write("alternatives.json", alternatives.dump());
    const json choice = {{"schema", "choice/v1"},
                         {"alternatives_id", apply::state::sha256_of(alternatives)},
                         {"shape", "c"},
                         {"install_name", "estate"},
                         {"overrides",
                          {{"pooled_port", 6500},
                           {"idle_stop", 900},
                           {"estate_sku", "m7i.2xlarge"},
                           {"estate_cidr", "10.9.0.0/16"}}}};
    const auto choice_file = op.dir.write("choice.json", choice.dump());
    // A command-line override joins the file's.
    const auto out = op.run({"plan", "--choice", choice_file.string(), "--alternatives",
                             alt_file.string(), "--override", "directory_sku=t3.medium"});
    ASSERT_EQ(out.status, 0) << out.err;
    const auto installs = op.installs();
    ASSERT_EQ(installs.size(), 1U);
    const auto plan = op.saved(installs[0]);
    const auto& tenant = resource(plan, "tenant-4")["parameters"];
    EXPECT_EQ(tenant["pooled_port"], 6500);
    EXPECT_EQ(tenant["idle_stop_secs"], 900);
    EXPECT_EQ(tenant["ingress_cidr"], "10.9.0.0/16");
    EXPECT_EQ(resource(plan, "estate-instance-2")["parameters"]["sku"], "m7i.2xlarge");
    EXPECT_EQ(resource(plan, "estate-instance-1")["parameters"]["user_data_vars"]["pooled_port"],
              "6500");
    EXPECT_EQ(resource(plan, "estate-directory")["parameters"]["sku"], "t3.medium");
    EXPECT_EQ(plan["overrides"]["directory_sku"], "t3.medium");
}

TEST(PlanShapeC, PortAbove16BitsIsRefusedAndNothingIsWritten) {
    for (const char* key : {"pooled_port", "tenant_port"}) {
        const Operator op;
        const auto out = op.plan("needs-aws.json", {"--override", fmt::format("{}=65536", key)});
        EXPECT_NE(out.status, 0);
        EXPECT_NE(out.err.find(fmt::format("override {}=65536 is above 65535, the highest port; "
                                           "nothing was planned",
                                           key)),
                  std::string::npos)
            << out.err;
        EXPECT_TRUE(out.out.empty());
        EXPECT_TRUE(op.installs().empty());
    }
}

TEST(PlanShapeC, AlternativeWithoutAControlPlaneLineIsRefused) {
    const Operator op;
    auto alternatives = op.alternatives("needs-aws.json");
    for (auto& alt : alternatives["alternatives"]) {
        if (alt["shape"] != "c") {
            continue;
        }
        auto& lines = alt["lines"];
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if ((*it)["resource"] == "control-plane") {
                lines.erase(it);
                break;
            }
        }
    }
    const auto file = op.dir.write("alternatives.json", alternatives.dump());
    const auto out = op.run({"plan", "--alternatives", file.string(), "--shape", "c"});
    EXPECT_NE(out.status, 0);
    EXPECT_NE(out.err.find("alternatives/v1 is not valid: alternative (c) has no control-plane "
                           "line"),
              std::string::npos)
        << out.err;
    EXPECT_TRUE(op.installs().empty());
}

// One tenant step per tenant: a count past the bound is refused by name before any step is made,
// under an address space far too small for a million steps (the bound itself still plans). The
// advice of the same needs still prices the estate, and nothing is saved.
TEST(PlanShapeC, ATenantCountPastTheBoundIsRefusedBeforeAnyStepIsMade) {
    const Operator op;
    const json example_needs = json::parse(slurp(fs::path(example("needs-aws.json"))));
    const auto needs_of = [&](const std::string& tenants) {
        // Written as text: 2^64 - 1 is the largest count a needs file holds.
        json needs = example_needs;
        needs["tenants"] = 0;
        std::string text = needs.dump();
        const std::string zero = "\"tenants\":0";
        text.replace(text.find(zero), zero.size(), "\"tenants\":" + tenants);
        return op.dir.write("needs-" + tenants + ".json", text).string();
    };
    for (const std::string tenants : {"1001", "1000000", "18446744073709551615"}) {
        SCOPED_TRACE(tenants);
        const std::string needs = needs_of(tenants);
        // 4 GB of address space; the line is run through a shell that sets the limit.
        testkit::Run limited{.args = {"-c", "ulimit -v 4000000; exec \"$@\"", "sh",
                                      DIZAZUZAVIRU_BINARY, "plan", needs, "--shape", "c",
                                      "--offline", "--price-cache", op.cache.string()},
                             .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                     {"HOME", (op.dir / "home").string()},
                                     {"DIZAZUZAVIRU_HOME", op.store.string()},
                                     {"DIZAZUZAVIRU_PROVIDER", std::nullopt}}};
        const auto out = run_program("/bin/sh", limited);
        EXPECT_EQ(out.status, 2) << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "dizazuzaviru: plan/v1 is not valid: shape (c) plans one tenant step "
                           "per tenant, at most 1000 tenants; the needs ask for "
                               + tenants + " tenants, so nothing was planned\n");
        EXPECT_TRUE(op.installs().empty());

        const auto advised =
            op.run({"advise", needs, "--offline", "--json", "--price-cache", op.cache.string()});
        ASSERT_EQ(advised.status, 0) << advised.err;
        const json doc = json::parse(advised.out);
        EXPECT_EQ(doc["needs_resolved"]["tenants"]["value"].dump(), tenants);
        bool priced = false;
        for (const auto& alternative : doc["alternatives"]) {
            if (alternative["shape"] == "c") {
                priced = alternative["lines"].is_array() && !alternative["lines"].empty();
            }
        }
        EXPECT_TRUE(priced) << advised.out.substr(0, 400);
    }
    const auto bounded = op.run({"plan", needs_of("1000"), "--shape", "c", "--offline",
                                 "--price-cache", op.cache.string(), "--json"});
    ASSERT_EQ(bounded.status, 0) << bounded.err;
    EXPECT_EQ(json::parse(bounded.out)["resources"].size(), 34U + 1000U);
}

} // namespace
} // namespace dizazuzaviru::testkit::plan_shape_c_test
