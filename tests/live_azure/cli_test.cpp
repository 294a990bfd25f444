// The built tool with the live Azure provider against the fake of Resource Manager: shapes (a)
// and (b) planned and applied with every request as Azure's API descriptions and the
// api-version table want it, the machine's password nowhere but in its one request, the
// recorded apply replayed with no cloud at all, the write guard, failed replies and
// provisioning in the rows, request counts, and teardown to nothing or with kept data.

#include "base/base64.hpp"
#include "support/azure_pages.hpp"
#include "support/azure_suite.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/operator_tunnel.hpp"
#include "support/overlays.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/tunnel_cname.hpp"
#include "support/tunnel_pair.hpp"
#include "support/twin_stores.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace dizazuzaviru::apply::live_azure::cli_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The api-version each resource type's requests carry; requests outside every provider
// namespace (groups and the subscription's listings) carry "2021-04-01".
const std::map<std::string, std::string>& versions() {
    static const std::map<std::string, std::string> table = {
        {"", "2021-04-01"},
        {"Microsoft.Network/virtualNetworks", "2023-09-01"},
        {"Microsoft.Network/networkSecurityGroups", "2023-09-01"},
        {"Microsoft.Network/publicIPAddresses", "2023-09-01"},
        {"Microsoft.Network/networkInterfaces", "2023-09-01"},
        {"Microsoft.Compute/disks", "2024-03-02"},
        {"Microsoft.Compute/virtualMachines", "2024-03-01"},
        {"Microsoft.Storage/storageAccounts", "2023-05-01"},
        {"Microsoft.ManagedIdentity/userAssignedIdentities", "2023-01-31"},
        {"Microsoft.Authorization/roleAssignments", "2022-04-01"},
        {"Microsoft.RecoveryServices/vaults", "2023-04-01"},
    };
    return table;
}

// "<namespace>/<type>" after a path's last "/providers/", empty without one.
std::string type_of(const std::string& path) {
    const auto at = path.rfind("/providers/");
    if (at == std::string::npos) {
        return "";
    }
    const auto rest = path.substr(at + 11);
    const auto first = rest.find('/');
    const auto second = first == std::string::npos ? first : rest.find('/', first + 1);
    return rest.substr(0, second);
}

std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.push_back(item["id"].get<std::string>());
    }
    return out;
}

json parsed(const testkit::Outcome& run) {
    auto doc = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << "not JSON: " << run.out << run.err;
    return doc.is_discarded() ? json::object() : doc;
}

class CliAgainstAzureFake : public testkit::AzureFakeToolSuite {
protected:
    testkit::TempDir dir;

    void SetUp() override {
        AzureFakeToolSuite::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        fake().clear();
    }

    // `plan` of the example Azure needs in `shape` under `name`, in the store of `in` (the
    // suite's home when none) with the token seed `seed`, priced offline from a copy of the
    // example cache on a fixed day; the plan it printed.
    json plan(const std::string& shape, const std::string& name, const testkit::Home* in = nullptr,
              const std::string& seed = "0123456789abcdef") {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        const auto made = (in ? *in : home)
                              .run({"plan", (examples / "needs-azure.json").string(), "--shape",
                                    shape, "--name", name, "--token-seed", seed, "--offline",
                                    "--price-cache", prices.string(), "--json"},
                                   {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        EXPECT_EQ(made.status, 0) << made.err;
        return parsed(made);
    }

    // Changes the steps of the stored plan of `install` (no apply has read it yet) and returns
    // the plan file.
    fs::path edit_plan(const std::string& install, const std::function<void(json& step)>& edit) {
        const auto path = home.install_dir(install) / "plan.json";
        auto doc = json::parse(testkit::slurp(path));
        for (auto& step : doc["resources"]) {
            edit(step);
        }
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
        return path;
    }
    fs::path ready_at(const std::string& install, int port) {
        return edit_plan(install, [&](json& step) {
            if (step["kind"] == "vm-ready") {
                step["parameters"]["port"] = port;
            }
        });
    }
    // A copy, in the test's folder as `file`, of the plan that `in` holds of `install`, its
    // readiness step pointed at `port`; the copy's path. The store's own plan is left as it is.
    fs::path ready_copy(const testkit::Home& in, const std::string& install, int port,
                        const std::string& file) const {
        auto doc = json::parse(testkit::slurp(in.install_dir(install) / "plan.json"));
        for (auto& step : doc["resources"]) {
            if (step["kind"] == "vm-ready") {
                step["parameters"]["port"] = port;
            }
        }
        return dir.write(file, doc.dump(2));
    }
    // The ids of the fake's resources whose id begins with `prefix` (any case).
    std::vector<std::string> standing_under(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& resource : fake().resources()) {
            const std::string id = resource.value("id", "");
            if (id.size() >= prefix.size()
                && std::equal(prefix.begin(), prefix.end(), id.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a))
                              == std::tolower(static_cast<unsigned char>(b));
                   })) {
                out.push_back(id);
            }
        }
        return out;
    }
    // Plans shape (b) of the example Azure needs under `name` with the example's tunnel and its
    // direct record alone (`testoverlays::tunnel_only`), the Cloudflare token answered as
    // `token`, and applies it with its readiness step at `port`: the install id and the file
    // --answers hands in (an empty id after a failed expectation).
    std::pair<std::string, fs::path> applied_tunnel(const std::string& name,
                                                    const std::string& token, int port) {
        const auto planned = planned_tunnel(name, token, port);
        if (planned.install.empty()) {
            return {};
        }
        const auto applied = home.run(
            {"apply", planned.plan.string(), "--answers", planned.answers.string(), "--json"});
        EXPECT_EQ(applied.status, 0) << applied.err << applied.out;
        return {applied.status == 0 ? planned.install : std::string(), planned.answers};
    }
    // The plan of `applied_tunnel`, saved with its readiness step at `port` and not applied:
    // the install id (empty after a failed expectation), the stored plan, the file --answers
    // hands in, and how many changes the apply makes before its tunnel's create.
    struct PlannedTunnel {
        std::string install = {};
        fs::path plan = {};
        fs::path answers = {};
        std::size_t before_tunnel = 0;
    };
    PlannedTunnel planned_tunnel(const std::string& name, const std::string& token, int port) {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto answered =
            testkit::write_example_answers(dir, examples / "needs-azure.json", token, name + "-");
        const auto prices = dir / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        const auto planned = home.run(
            {"plan", answered.needs.string(), "--shape", "b", "--name", name, "--token-seed",
             "0123456789abcdef", "--offline", "--price-cache", prices.string(), "--overlay",
             dir.write(name + "-overlay.json", testoverlays::tunnel_only().dump()).string(),
             "--json"},
            {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        EXPECT_EQ(planned.status, 0) << planned.err;
        const auto doc = parsed(planned);
        PlannedTunnel out{.install = doc.value("install_id", ""), .answers = answered.answers};
        if (out.install.empty()) {
            return {};
        }
        // Every step before the tunnel is one change of the apply.
        for (const auto& step : doc.value("resources", json::array())) {
            if (step["id"] == "overlay-erp-tunnel") {
                break;
            }
            ++out.before_tunnel;
        }
        out.plan = ready_at(out.install, port);
        return out;
    }
    // The status of each teardown row by its id.
    static std::map<std::string, std::string> statuses(const json& down) {
        std::map<std::string, std::string> out;
        for (const auto& row : down["resources"]) {
            out[row["id"].get<std::string>()] = row["status"].get<std::string>();
        }
        return out;
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& line : fake().request_lines()) {
            if (!line.starts_with("GET ")) {
                out.push_back(line);
            }
        }
        return out;
    }
};

TEST_F(CliAgainstAzureFake, PlansAndAppliesShapesAAndBWithEveryRequestAsAzureDescribesIt) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    for (const std::string shape : {"a", "b"}) {
        SCOPED_TRACE("shape " + shape);
        fake().clear();
        const auto planned = plan(shape, "az" + shape);
        const std::string install = planned["install_id"];
        ASSERT_FALSE(install.empty());
        // Planning asks Resource Manager nothing.
        EXPECT_TRUE(fake().request_lines().empty());
        const auto plan_path = ready_at(install, box.number());
        const auto plan_copy = dir.write("plan-" + shape + ".json", testkit::slurp(plan_path));
        const auto tape = dir / ("tape-" + shape + ".json");

        const auto applied =
            home.run({"apply", plan_path.string(), "--record", tape.string(), "--json"});
        ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
        const auto result = parsed(applied);
        EXPECT_EQ(ids_of(result["resources"]), ids_of(planned["resources"]));
        json ids = json::object();
        for (const auto& row : result["resources"]) {
            EXPECT_EQ(row["status"], "created") << row;
            ids[row["id"].get<std::string>()] = row["provider_id"];
        }
        EXPECT_EQ(ids["vm-ready"], fmt::format("ready@127.0.0.1:{}", box.number()));
        const std::string group = ids["resource-group"];
        EXPECT_EQ(group, fmt::format("/subscriptions/{}/resourceGroups/{}-rg",
                                     fake().subscription(), install));
        EXPECT_EQ(ids["virtual-network"],
                  fmt::format("{}/providers/Microsoft.Network/virtualNetworks/{}-vnet/subnets/"
                              "default",
                              group, install));

        // Every request: its api-version, "x-ms-version", a bearer token, sorted compact JSON.
        std::string password;
        std::string custom_data;
        for (const auto& request : fake().arm_requests()) {
            const std::string path = request["path"];
            const auto version = versions().find(type_of(path));
            ASSERT_NE(version, versions().end()) << path;
            EXPECT_EQ(request["api_version"], version->second) << path;
            EXPECT_EQ(request["headers"]["x-ms-version"], "2023-11-03") << path;
            EXPECT_TRUE(
                request["headers"]["authorization"].get<std::string>().starts_with("Bearer "))
                << path;
            if (!request["json"].is_null()) {
                EXPECT_EQ(request["body"], request["json"].dump()) << path;
                EXPECT_EQ(request["headers"]["content-type"], "application/json") << path;
            }
            if (request["method"] == "PUT"
                && type_of(path) == "Microsoft.Compute/virtualMachines") {
                const auto& os = request["json"]["properties"]["osProfile"];
                EXPECT_EQ(os["adminUsername"], "dizazuzaviru");
                password = os["adminPassword"];
                custom_data = os["customData"];
            }
        }
        ASSERT_EQ(password.size(), 36u);
        const auto script = base64::decode(custom_data);
        ASSERT_TRUE(script);
        EXPECT_TRUE(script->starts_with("#!")) << script->substr(0, 80);
        if (shape == "b") {
            // The box is told its storage account by name, not by the account's id.
            const std::string account = ids["storage-account"];
            const auto name = account.substr(account.rfind('/') + 1);
            EXPECT_NE(script->find(name), std::string::npos);
            EXPECT_EQ(script->find("storageAccounts"), std::string::npos);
            ASSERT_TRUE(fake().resource(ids["blob-container"].get<std::string>()));
            ASSERT_TRUE(fake().resource(account + "/blobServices/default"));
            ASSERT_TRUE(fake().resource(account + "/managementPolicies/default"));
            const auto machine = fake().resource(ids["virtual-machine"].get<std::string>());
            ASSERT_TRUE(machine);
            EXPECT_TRUE((*machine)["identity"]["userAssignedIdentities"].contains(
                ids["managed-identity"].get<std::string>()));
        } else {
            ASSERT_TRUE(
                fake().resource(ids["backup-policy"].get<std::string>() + "/backupPolicies/daily"));
        }

        // The password and the client secret are in no store file, tape or output.
        std::vector<fs::path> files = {tape};
        for (const auto& root : {home.store.path(), home.home.path()}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        }
        for (const auto& secret : {password, fake().client_secret()}) {
            EXPECT_EQ(applied.out.find(secret), std::string::npos);
            EXPECT_EQ(applied.err.find(secret), std::string::npos);
            for (const auto& file : files) {
                EXPECT_EQ(testkit::slurp(file).find(secret), std::string::npos) << file;
            }
        }

        // A second apply finds every step standing and writes nothing.
        fake().clear();
        const auto again = home.run({"apply", "--resume", install, "--json"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(writes().empty()) << fmt::format("{}", fmt::join(writes(), "\n"));

        // The tape replayed in a fresh store with no cloud and no credential: the same rows.
        const testkit::Home fresh;
        testkit::Home::Env away;
        for (const auto& [name, value] : fake().env()) {
            away[name] = std::nullopt;
        }
        fake().clear();
        const auto replayed =
            fresh.run({"apply", plan_copy.string(), "--replay", tape.string(), "--json"}, away);
        ASSERT_EQ(replayed.status, 0) << replayed.err << replayed.out;
        EXPECT_EQ(parsed(replayed)["resources"], result["resources"]);
        EXPECT_TRUE(fake().requests().empty());
    }
}

TEST_F(CliAgainstAzureFake, TearsAnInstallDownToNothingAndKeepsTheGroupThatHoldsKeptData) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    for (const std::string shape : {"a", "b"}) {
        SCOPED_TRACE("shape " + shape);
        fake().clear();
        const auto planned = plan(shape, "down" + shape);
        const std::string install = planned["install_id"];
        const auto plan_path = ready_at(install, box.number());
        const auto applied = home.run({"apply", plan_path.string(), "--json"});
        ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
        const auto group =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
        ASSERT_FALSE(standing_under(group).empty());
        if (shape == "b") {
            // The account's request counts come from its Transactions metric.
            fake().script({{"metrics", {{"*", {{"write", {{2, 1}}}, {"all", {{8}}}}}}}});
            const auto counted =
                home.run({"requests", install, "--written-bytes", "33554432", "--json"});
            ASSERT_EQ(counted.status, 0) << counted.err << counted.out;
            const auto requests = parsed(counted);
            EXPECT_EQ(requests["store"]["kind"], "storage-account") << counted.out;
            EXPECT_EQ(requests["measured"]["put_requests"], 3) << counted.out;
            EXPECT_EQ(requests["measured"]["all_requests"], 8) << counted.out;
            EXPECT_EQ(requests["measured"]["objects"], nullptr) << counted.out;
        }

        const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
        ASSERT_EQ(down.status, 0) << down.err << down.out;
        const auto doc = parsed(down);
        EXPECT_TRUE(doc["complete"].get<bool>()) << down.out;
        EXPECT_EQ(doc["left_under_tag"], 0) << down.out;
        for (const auto& [id, status] : statuses(doc)) {
            EXPECT_TRUE(status == "deleted" || status == "absent") << id << ": " << status;
        }
        EXPECT_EQ(standing_under(group), std::vector<std::string>{});
    }

    // Kept data keeps its group: deleting the group would delete the data with it.
    fake().clear();
    const auto planned = plan("b", "keepb");
    const std::string install = planned["install_id"];
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    const auto kept = home.run({"teardown", install, "--keep-data", "--json"});
    ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
    const auto rows = statuses(parsed(kept));
    EXPECT_EQ(rows.at("resource-group"), "kept") << kept.out;
    EXPECT_EQ(rows.at("data-disk"), "kept") << kept.out;
    EXPECT_EQ(rows.at("storage-account"), "kept") << kept.out;
    EXPECT_EQ(rows.at("virtual-machine"), "deleted") << kept.out;
    EXPECT_NE(kept.out.find("holds the kept"), std::string::npos) << kept.out;
    EXPECT_TRUE(fake().resource(group));
    const auto kept_doc = parsed(kept);
    for (const auto& row : kept_doc["resources"]) {
        if (row["status"] == "kept") {
            EXPECT_TRUE(fake().resource(row["provider_id"].get<std::string>())) << row;
        }
    }
    // A later full teardown removes what was kept, and then the group.
    const auto rest = home.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(rest.status, 0) << rest.err << rest.out;
    EXPECT_EQ(standing_under(group), std::vector<std::string>{});
}

TEST_F(CliAgainstAzureFake, SendsNoWriteOutsideTheResourceGroupTheEnvironmentNames) {
    // Another group than the plan's: the first write is refused and nothing is written.
    const auto outside = plan("a", "guarda");
    const std::string install = outside["install_id"];
    ASSERT_FALSE(install.empty());
    const auto refused =
        home.run({"apply", (home.install_dir(install) / "plan.json").string(), "--json"},
                 {{"AZURE_RESOURCE_GROUP", "elsewhere"}});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              fmt::format("dizazuzaviru: create: provider unavailable: refused before the call: "
                          "PUT /subscriptions/{0}/resourceGroups/{1}-rg is outside the "
                          "installer's scope /subscriptions/{0}/resourceGroups/elsewhere (the "
                          "principal holds Contributor on that resource group only)\n",
                          fake().subscription(), install));
    EXPECT_TRUE(writes().empty());

    // The plan's own group, and a container whose account lies in another group, its path
    // spelt "/Subscriptions/": everything up to the container is made, the container is not.
    fake().clear();
    const auto inside = plan("b", "guardb");
    const std::string own = inside["install_id"];
    ASSERT_FALSE(own.empty());
    const auto foreign = fmt::format("/Subscriptions/{}/resourceGroups/elsewhere/providers/"
                                     "Microsoft.Storage/storageAccounts/x",
                                     fake().subscription());
    const auto plan_path = edit_plan(own, [&](json& step) {
        if (step["kind"] == "blob-container") {
            step["parameters"]["account"] = foreign;
        }
    });
    const auto stopped =
        home.run({"apply", plan_path.string(), "--json"}, {{"AZURE_RESOURCE_GROUP", own + "-rg"}});
    EXPECT_EQ(stopped.status, 2);
    EXPECT_NE(stopped.err.find(fmt::format("refused before the call: PUT {}/blobServices/default/"
                                           "containers/",
                                           foreign)),
              std::string::npos)
        << stopped.err;
    ASSERT_FALSE(writes().empty());
    for (const auto& line : fake().request_lines()) {
        EXPECT_EQ(line.find("elsewhere"), std::string::npos) << line;
    }
    EXPECT_TRUE(fake().resource(
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), own)));
}

TEST_F(CliAgainstAzureFake, ShowsAFailedReplyOrProvisioningInTheFailedRow) {
    struct Case {
        std::string name;
        json script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"failb",
         {{"faults",
           {{{"method", "PUT"},
             {"path_contains", "/virtualMachines/"},
             {"status", 502},
             {"body", "upstream fell over"},
             {"correlation_id", "corr-502"}}}}},
         "HTTP 502: upstream fell over (correlation corr-502)"},
        {"failp",
         {{"provisioning", {{{"path_contains", "/virtualMachines/"}, {"states", {"Failed"}}}}}},
         "provisioningState \"Failed\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan("a", c.name);
        const std::string install = planned["install_id"];
        ASSERT_FALSE(install.empty());
        fake().script(c.script);
        const auto applied =
            home.run({"apply", (home.install_dir(install) / "plan.json").string(), "--json"});
        EXPECT_EQ(applied.status, 2);
        EXPECT_EQ(applied.err, fmt::format("dizazuzaviru: apply stopped at virtual-machine; "
                                           "dizazuzaviru apply --resume {}\n",
                                           install));
        const auto result = parsed(applied);
        const auto& failed = result["resources"].back();
        EXPECT_EQ(failed["id"], "virtual-machine");
        EXPECT_EQ(failed["status"], "failed");
        EXPECT_EQ(failed["error"], c.error);
        // The machine is not left standing, whether Azure made it or not.
        EXPECT_FALSE(fake().resource(
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg/providers/Microsoft.Compute/"
                        "virtualMachines/{}-vm",
                        fake().subscription(), install, install)));
    }
}

TEST_F(CliAgainstAzureFake, ASecondApplyOfOneInstallWhileTheFirstRunsIsRefusedAndMakesNothing) {
    const testkit::HeldPort box(true);
    const auto planned = plan("a", "twice");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    const auto plan_path = ready_at(install, box.number());
    // The machine's create is answered late, so the first run is surely mid-apply, holding
    // the installation, when the second starts.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/virtualMachines/"},
                  {"serve", true},
                  {"status", 201},
                  {"json", json::object()},
                  {"delay_ms", 3000}});
    const auto log = (dir / "first.log").string();
    const int first = testkit::start_child(
        DIZAZUZAVIRU_BINARY, {"apply", plan_path.string(), "--json"}, home.env(), log);
    ASSERT_GT(first, 0);
    const auto machine_put = [&] {
        const auto lines = fake().request_lines();
        return std::ranges::any_of(lines, [](const std::string& line) {
            return line.starts_with("PUT ") && line.find("/virtualMachines/") != std::string::npos;
        });
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!machine_put() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(machine_put()) << testkit::slurp(log);
    const auto before = fake().request_lines().size();

    const auto second = home.run({"apply", plan_path.string(), "--json"});
    const auto sent_by_second = fake().request_lines().size() - before;
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with(
        fmt::format("dizazuzaviru: install {} is in use by another dizazuzaviru run (process {}, "
                    "which holds ",
                    install, first)))
        << second.err;
    // The first run is held inside its machine PUT meanwhile, so whatever reached the fake in
    // that time came from the second.
    EXPECT_EQ(sent_by_second, 0u);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testkit::slurp(log);

    // One of each: every step created once, one resource per step in the fake, and a resume
    // that finds them all and writes nothing.
    const auto state = home.state(install);
    std::size_t steps = 0;
    for (const auto& record : state["resources"]) {
        EXPECT_EQ(record["status"], "created") << record;
        ++steps;
    }
    EXPECT_EQ(steps, planned["resources"].size());
    std::map<std::string, int> per_step;
    for (const auto& resource : fake().resources()) {
        if (resource.contains("tags") && resource["tags"].is_object()
            && resource["tags"].value("dizazuzaviru:install", "") == install) {
            ++per_step[resource["tags"].value("dizazuzaviru:resource", "")];
        }
    }
    for (const auto& [step, count] : per_step) {
        EXPECT_EQ(count, 1) << step;
    }
    EXPECT_EQ(per_step.count("virtual-machine"), 1u);
    fake().clear();
    const auto again = home.run({"apply", "--resume", install, "--json"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(writes().empty()) << fmt::format("{}", fmt::join(writes(), "\n"));
}

TEST_F(CliAgainstAzureFake, TeardownTakesAVaultWithTwoProtectedItemsApartBeforeDeletingIt) {
    const testkit::HeldPort box(true);
    struct Case {
        std::string name;
        // The vault's soft delete is on and the teardown's switch is refused: the items
        // deleted go into deferred delete and stay in the vault, which then cannot go.
        bool switch_refused;
    };
    for (const auto& c : std::vector<Case>{{"vaulta", false}, {"vaultb", true}}) {
        SCOPED_TRACE(c.name);
        fake().clear();
        const auto planned = plan("a", c.name);
        const std::string install = planned["install_id"];
        ASSERT_FALSE(install.empty());
        const auto applied =
            home.run({"apply", ready_at(install, box.number()).string(), "--json"});
        ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
        const std::string vault =
            parsed(applied)["outputs"]["provider_ids"].value("backup-policy", "");
        ASSERT_FALSE(vault.empty()) << applied.out;
        const auto group =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);

        // A second machine's item beside the one the apply made (protected by hand, say).
        const auto item_of = [&](const std::string& machine) {
            return fmt::format("{}/backupFabrics/Azure/protectionContainers/"
                               "IaasVMContainer;iaasvmcontainerv2;{}-rg;{}/protectedItems/"
                               "VM;iaasvmcontainerv2;{}-rg;{}",
                               vault, install, machine, install, machine);
        };
        const auto made = item_of(install + "-vm");
        ASSERT_TRUE(fake().resource(made)) << made;
        const auto other = item_of("other-vm");
        json script = {
            {"resources",
             {{{"id", other},
               {"body",
                {{"properties",
                  {{"protectedItemType", "Microsoft.Compute/virtualMachines"},
                   {"sourceResourceId", group
                                            + "/providers/Microsoft.Compute/virtualMachines/"
                                              "other-vm"},
                   {"policyId", vault + "/backupPolicies/daily"}}}}}}}}};
        if (c.switch_refused) {
            script["resources"].push_back({{"id", vault + "/backupconfig/vaultconfig"},
                                           {"body",
                                            {{"properties",
                                              {{"softDeleteFeatureState", "Enabled"},
                                               {"enhancedSecurityState", "Enabled"}}}}}});
            script["faults"] = {{{"method", "PUT"},
                                 {"path_contains", "/backupconfig/vaultconfig"},
                                 {"status", 500},
                                 {"json", {{"error", {{"code", "InternalError"}}}}}}};
        }
        fake().script(script);
        fake().clear();

        const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
        EXPECT_EQ(down.status, c.switch_refused ? 2 : 0) << down.err << down.out;
        const auto doc = parsed(down);
        const auto rows = statuses(doc);
        // The vault's requests in order: read (by the teardown, then by the delete), the switch,
        // the listing, each item deleted and awaited in turn, then the vault.
        std::vector<std::string> lines;
        for (const auto& line : fake().request_lines()) {
            if (line.find("RecoveryServices") != std::string::npos) {
                lines.push_back(line);
            }
        }
        const std::vector<std::string> expected = {
            "GET " + vault,
            "GET " + vault,
            "PUT " + vault + "/backupconfig/vaultconfig",
            "GET " + vault + "/backupProtectedItems",
            "DELETE " + made,
            "GET " + made,
            "DELETE " + other,
            "GET " + other,
            "DELETE " + vault,
        };
        ASSERT_GE(lines.size(), expected.size()) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()),
                  expected)
            << fmt::format("{}", fmt::join(lines, "\n"));
        if (!c.switch_refused) {
            EXPECT_TRUE(doc["complete"].get<bool>()) << down.out;
            EXPECT_EQ(rows.at("backup-policy"), "deleted") << down.out;
            EXPECT_EQ(standing_under(group), std::vector<std::string>{});
            continue;
        }
        // The vault stands with its two items in deferred delete, and the teardown says so: it
        // stops at a failed vault row with Azure's reason, everything else still standing.
        EXPECT_EQ(down.err, fmt::format("dizazuzaviru: teardown stopped; dizazuzaviru teardown "
                                        "{0} --confirm {0}\n",
                                        install));
        EXPECT_FALSE(doc["complete"].get<bool>()) << down.out;
        EXPECT_EQ(rows.at("backup-policy"), "failed") << down.out;
        EXPECT_NE(
            doc["resources"].back()["error"].get<std::string>().find("ServiceResourceNotEmpty"),
            std::string::npos)
            << down.out;
        for (const auto& item : {made, other}) {
            const auto left = fake().resource(item);
            ASSERT_TRUE(left) << item;
            EXPECT_EQ((*left)["properties"]["isScheduledForDeferredDelete"], true) << *left;
        }
        EXPECT_TRUE(fake().resource(vault));
        EXPECT_TRUE(fake().resource(group));
        // Once the switch goes through, the retry line pasted into a shell starts again from
        // the listing and ends at nothing.
        const std::string stopped = "dizazuzaviru: teardown stopped; ";
        ASSERT_TRUE(down.err.starts_with(stopped)) << down.err;
        const auto again = testkit::run_pasted(
            down.err.substr(stopped.size(), down.err.size() - stopped.size() - 1) + " --json",
            {.env = home.env()});
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        EXPECT_TRUE(parsed(again)["complete"].get<bool>()) << again.out;
        EXPECT_EQ(standing_under(group), std::vector<std::string>{});
    }
}

TEST_F(CliAgainstAzureFake, KeepDataOnShapeAKeepsTheDiskTheVaultAndTheirGroupAndSaysSo) {
    const testkit::HeldPort box(true);
    const auto planned = plan("a", "keepa");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto ids = parsed(applied)["outputs"]["provider_ids"];
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);

    fake().clear();
    const auto kept = home.run({"teardown", install, "--keep-data", "--json"});
    ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
    const auto doc = parsed(kept);
    const std::map<std::string, std::string> expected = {
        {"resource-group", "kept"},
        {"virtual-network", "deleted"},
        {"network-security-group", "deleted"},
        {"public-ip", "deleted"},
        {"network-interface", "deleted"},
        {"data-disk", "kept"},
        {"virtual-machine", "deleted"},
        {"vm-ready", "deleted"},
        {"backup-policy", "kept"},
    };
    EXPECT_EQ(statuses(doc), expected) << kept.out;
    std::map<std::string, std::string> notes;
    for (const auto& row : doc["resources"]) {
        notes[row["id"].get<std::string>()] = row.value("note", "");
    }
    EXPECT_EQ(notes["resource-group"],
              "resource-group holds the kept backup-policy, data-disk and is left standing, since "
              "deleting it would delete them too")
        << kept.out;
    EXPECT_TRUE(notes["data-disk"].starts_with("data-disk is kept and still bills $")) << kept.out;
    EXPECT_TRUE(notes["backup-policy"].starts_with("backup-policy is kept and still bills $"))
        << kept.out;
    EXPECT_GT(doc["kept_monthly_cents"].get<std::int64_t>(), 0) << kept.out;
    // No delete reached the group, the disk or the vault (nor anything inside them).
    for (const auto& line : writes()) {
        EXPECT_FALSE(line == "DELETE " + group) << line;
        for (const std::string id : {"data-disk", "backup-policy"}) {
            EXPECT_FALSE(line.starts_with("DELETE " + ids[id].get<std::string>())) << line;
        }
    }
    // What stands is the group, the disk, the vault and the vault's own parts, nothing else.
    for (const auto& id : standing_under(group)) {
        const bool kept_part = id == group || id == ids["data-disk"]
                               || id.starts_with(ids["backup-policy"].get<std::string>());
        EXPECT_TRUE(kept_part) << id;
    }
    EXPECT_TRUE(fake().resource(ids["data-disk"].get<std::string>()));
    EXPECT_TRUE(fake().resource(ids["backup-policy"].get<std::string>()));
    EXPECT_FALSE(fake().resource(ids["virtual-machine"].get<std::string>()));

    // Three resources still carry the tag, and the screen without --json says the same: each
    // kept row with what it bills, the kept total, and the count.
    EXPECT_EQ(doc["left_under_tag"], 3) << kept.out;
    const auto fresh = plan("a", "keepa2");
    const std::string second = fresh["install_id"];
    ASSERT_EQ(home.run({"apply", ready_at(second, box.number()).string(), "--json"}).status, 0);
    const auto screen = home.run({"teardown", second, "--keep-data"});
    ASSERT_EQ(screen.status, 0) << screen.err << screen.out;
    const auto cents = doc["kept_monthly_cents"].get<std::int64_t>();
    for (const auto& line :
         {fmt::format("  kept data still bills ${}.{:02}/month\n", cents / 100, cents % 100),
          std::string("Done. 3 resource(s) still carry the install tag.\n"),
          fmt::format("  9/9  resource-group /subscriptions/{}/resourceGroups/{}-rg kept "
                      "($0.00/month)\n",
                      fake().subscription(), second)}) {
        EXPECT_NE(screen.out.find(line), std::string::npos) << line << screen.out;
    }
    // Each row's line ends in its status: the same table as the document's.
    std::map<std::string, std::string> shown;
    std::istringstream lines(screen.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string number;
        std::string id;
        std::string pid;
        std::string status;
        if (words >> number >> id >> pid >> status && number.find('/') != std::string::npos) {
            shown[id] = status;
        }
    }
    EXPECT_EQ(shown, expected) << screen.out;
}

// A listing answered 200 with a body that holds no listing says nothing of what stands: the
// census fails, the teardown refuses before it deletes anything, and a group whose contents
// cannot be read is left standing with what others keep in it, the teardown not complete.
TEST_F(CliAgainstAzureFake, AnUnreadableListingFailsTheCensusAndTheTeardownAndKeepsTheGroup) {
    const testkit::HeldPort box(true);
    const auto planned = plan("a", "unlisted");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    // Another's disk in the installation's group, without its tags.
    const auto foreign = group + "/providers/Microsoft.Compute/disks/someone-elses";
    fake().script({{"resources",
                    {{{"id", foreign},
                      {"body",
                       {{"location", "eastus"},
                        {"sku", {{"name", "Premium_LRS"}}},
                        {"properties",
                         {{"diskSizeGB", 8}, {"creationData", {{"createOption", "Empty"}}}}}}}}}}});
    ASSERT_TRUE(fake().resource(foreign));

    struct Body {
        std::string name;
        std::string text;
        std::string content_type;
        std::string what; // how the failure names it
        // How many replies the body answers: a page that links to itself is answered again.
        int times = 1;
    };
    // A page whose next link leads back to it ("PATH" stands for the listing's path).
    const auto self_link = fmt::format(
        R"({{"value": [], "nextLink": "{}PATH?api-version=2021-04-01&%24skiptoken=1"}})",
        fake().url());
    const std::vector<Body> bodies = {
        {"html", "<html><body><h1>Service Unavailable</h1></body></html>", "text/html",
         "a body that is not JSON ("},
        {"empty", "", "application/json", "an empty body"},
        {"empty object", "{}", "application/json", "a body without a \"value\" array"},
        {"cut", R"({"value": [{"id": "/subscriptions/)", "application/json",
         "a body that is not JSON ("},
        {"a page that links back to itself", self_link, "application/json",
         "a \"nextLink\" back to page 2 (read already) on page 2", 2},
    };
    const auto tagged = fmt::format("/subscriptions/{}/resources", fake().subscription());
    const auto groups = fmt::format("/subscriptions/{}/resourcegroups", fake().subscription());
    const auto fault = [&](const std::string& path, const Body& body) {
        auto text = body.text;
        if (const auto at = text.find("PATH"); at != std::string::npos) {
            text.replace(at, 4, path);
        }
        fake().fault({{"method", "GET"},
                      {"path", path},
                      {"status", 200},
                      {"times", body.times},
                      {"headers", {{"Content-Type", body.content_type}}},
                      {"body", text}});
    };
    const auto state_text = [&] {
        return testkit::slurp(home.install_dir(install) / "state.json");
    };

    // The installation's tag listings: nothing is read, nothing is deleted.
    const auto before = state_text();
    for (const auto& body : bodies) {
        for (const auto& [listing, path] : std::vector<std::pair<std::string, std::string>>{
                 {"resources", tagged}, {"resource groups", groups}}) {
            SCOPED_TRACE(body.name + " " + listing);
            const auto expected = fmt::format(
                "list-by-tag: Resources.list subscription: HTTP 200 with {}", body.what);
            fault(path, body);
            const auto census = home.run({"census", install, "--json"});
            EXPECT_EQ(census.status, 2) << census.out;
            EXPECT_TRUE(census.err.starts_with("dizazuzaviru: " + expected)) << census.err;
            EXPECT_NE(census.err.find(fmt::format("not a listing of the subscription's {}; "
                                                  "nothing was read from it",
                                                  listing)),
                      std::string::npos)
                << census.err;
            EXPECT_EQ(census.out.find("resource(s)"), std::string::npos) << census.out;

            fake().clear();
            fault(path, body);
            const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
            EXPECT_EQ(down.status, 2) << down.out;
            EXPECT_TRUE(down.err.starts_with("dizazuzaviru: " + expected)) << down.err;
            EXPECT_EQ(writes(), std::vector<std::string>{});
            EXPECT_EQ(state_text(), before);
        }
    }

    // The group's contents: the installation's own resources go, the group stays with the
    // foreign disk in it, and the teardown says which listing it could not read.
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name + " group contents");
        fake().clear();
        fault(group + "/resources", body);
        const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
        EXPECT_EQ(down.status, 2) << down.out;
        EXPECT_EQ(
            down.err,
            fmt::format("dizazuzaviru: teardown stopped; dizazuzaviru teardown {0} --confirm {0}\n",
                        install));
        const auto doc = parsed(down);
        EXPECT_FALSE(doc.value("complete", true)) << down.out;
        const auto rows = statuses(doc);
        EXPECT_EQ(rows.count("resource-group") ? rows.at("resource-group") : "", "failed")
            << down.out;
        for (const auto& row : doc["resources"]) {
            if (row["id"] == "resource-group") {
                const auto error = row.value("error", "");
                EXPECT_TRUE(error.starts_with(fmt::format(
                    "cannot list what {} still holds (HTTP 200 with {}", group, body.what)))
                    << row;
                EXPECT_TRUE(error.ends_with(", not a listing); the group is left standing")) << row;
            }
        }
        for (const auto& line : writes()) {
            EXPECT_NE(line, "DELETE " + group) << line;
        }
        EXPECT_TRUE(fake().resource(group));
        EXPECT_TRUE(fake().resource(foreign));
    }
    // Nothing of the installation's but its group stands.
    for (const auto& id : standing_under(group)) {
        EXPECT_TRUE(id == group || id == foreign) << id;
    }
}

// The shipped example overlay on shape b: its user-data block and its post-install step run on
// the machine through Run Command, each PUT, read until it ends, and DELETEd; what the script
// printed reaches the step's log with the secret replaced, and the secret is nowhere else.
TEST_F(CliAgainstAzureFake, RunsTheExampleOverlaysPostInstallStepThroughRunCommand) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-run-4Kd9-never-written-2Wq";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto [needs_path, answers] =
        testkit::write_example_answers(dir, examples / "needs-azure.json", secret);
    const auto prices = dir / "prices";
    if (!fs::exists(prices)) {
        fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    }

    struct Case {
        std::string name;
        std::string state; // how the Run Command ends
        int exit;
    };
    for (const auto& c : std::vector<Case>{
             {"runok", "Succeeded", 0}, {"runbad", "Failed", 3}, {"runlate", "TimedOut", -1}}) {
        SCOPED_TRACE(c.name);
        const auto planned =
            home.run({"plan", needs_path.string(), "--shape", "b", "--name", c.name, "--token-seed",
                      "0123456789abcdef", "--offline", "--price-cache", prices.string(),
                      "--overlay", (examples / "overlay-drovik-erp.json").string(), "--json"},
                     {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        ASSERT_EQ(planned.status, 0) << planned.err;
        const std::string install = parsed(planned)["install_id"];
        const auto plan_path = ready_at(install, box.number());
        const auto machine =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg/providers/Microsoft.Compute/"
                        "virtualMachines/{}-vm",
                        fake().subscription(), install, install);
        const auto command = machine + "/runCommands/dizazuzaviru-erp-schema";
        fake().script({{"run_commands",
                        {{{"name", "dizazuzaviru-erp-schema"},
                          {"states", {c.state}},
                          {"exit_code", c.exit},
                          {"output", "schema erp ready; token " + secret + "\n"},
                          {"error", "warning: " + secret + " seen\n"}}}}});
        fake().clear();

        const auto applied =
            home.run({"apply", plan_path.string(), "--answers", answers.string(), "--json"});
        const auto doc = parsed(applied);
        std::map<std::string, json> rows;
        for (const auto& row : doc["resources"]) {
            rows[row["id"].get<std::string>()] = row;
        }
        const auto log_path =
            home.install_dir(install) / "post-install" / "post-install-erp-schema.log";
        if (c.exit == 0) {
            ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
            EXPECT_EQ(rows["post-install-erp-schema"]["status"], "created") << applied.out;
            // The direct record points at the machine's public address, read from its IP.
            EXPECT_EQ(doc["outputs"]["ipv4"], "127.0.0.1") << applied.out;
            const auto records = testkit::record_lines(cloudflare.state()["records"]);
            EXPECT_NE(std::ranges::find(records, "A direct.example.com 127.0.0.1"), records.end())
                << fmt::format("{}", fmt::join(records, "\n"));
        } else {
            EXPECT_EQ(applied.status, 2) << applied.err << applied.out;
            EXPECT_EQ(rows["post-install-erp-schema"]["status"], "failed") << applied.out;
            // The reason names the step once, whoever wrote the failure.
            const auto reason =
                c.state == "TimedOut"
                    ? fmt::format("post-install post-install-erp-schema: timed out after 300 s "
                                  "(Run Command dizazuzaviru-erp-schema; the VM's log is "
                                  "/var/log/dizazuzaviru/post-install/erp-schema.log); its log "
                                  "is {}",
                                  log_path.string())
                    : fmt::format("post-install post-install-erp-schema exited 3; its log is {}",
                                  log_path.string());
            EXPECT_EQ(rows["post-install-erp-schema"]["error"].get<std::string>().rfind(reason, 0),
                      0u)
                << applied.out;
        }

        // The step's Run Command: one PUT with the wrapper script and the step's time-out, read
        // until it ended, then deleted; the user-data block went the same way before it.
        std::vector<std::string> lines;
        for (const auto& line : fake().request_lines()) {
            if (line.find("/runCommands/") != std::string::npos) {
                lines.push_back(line);
            }
        }
        const std::vector<std::string> expected = {
            "PUT " + machine + "/runCommands/dizazuzaviru-user-data-append",
            "GET " + machine + "/runCommands/dizazuzaviru-user-data-append",
            "DELETE " + machine + "/runCommands/dizazuzaviru-user-data-append",
            "PUT " + command,
            "GET " + command,
            "DELETE " + command,
        };
        EXPECT_EQ(lines, expected) << fmt::format("{}", fmt::join(lines, "\n"));
        for (const auto& request : fake().arm_requests()) {
            if (request["path"] == command && request["method"] == "PUT") {
                const auto& body = request["json"];
                EXPECT_EQ(body["location"], "westeurope");
                EXPECT_EQ(body["properties"]["timeoutInSeconds"], 300);
                EXPECT_EQ(body["properties"]["asyncExecution"], false);
                EXPECT_EQ(body["properties"]["treatFailureAsDeploymentFailure"], false);
                // The wrapper carries the overlay's own script, Base64 encoded.
                const std::string script = body["properties"]["source"]["script"];
                const auto overlay =
                    json::parse(testkit::slurp(examples / "overlay-drovik-erp.json"))["resources"];
                for (const auto& row : overlay) {
                    if (row["id"] == "erp-schema") {
                        EXPECT_NE(script.find(base64::encode(row["script"].get<std::string>())),
                                  std::string::npos)
                            << script;
                    }
                }
                EXPECT_NE(script.find("DIZAZUZAVIRU_STEP='post-install-erp-schema'"),
                          std::string::npos)
                    << script;
            }
            if (request["path"] == command && request["method"] == "GET") {
                EXPECT_EQ(request["params"]["$expand"], "instanceView");
            }
        }
        EXPECT_FALSE(fake().resource(command));

        // The log holds the exit and what the script printed, the secret replaced (a run that
        // timed out printed nothing the tool saw: its log holds why it failed).
        const auto log = testkit::slurp(log_path);
        if (c.state == "TimedOut") {
            EXPECT_NE(log.find("post-install-erp-schema: timed out after 300 s"), std::string::npos)
                << log;
        } else {
            for (const auto& part :
                 {fmt::format(" exit {} channel run-command:dizazuzaviru-erp-schema\n", c.exit),
                  std::string("--- stdout ---\nschema erp ready; token <secret cf_api_token>\n"),
                  std::string("--- stderr ---\nwarning: <secret cf_api_token> seen\n")}) {
                EXPECT_NE(log.find(part), std::string::npos) << part << log;
            }
        }

        // The secret is in no output, store file or home file.
        EXPECT_EQ(applied.out.find(secret), std::string::npos);
        EXPECT_EQ(applied.err.find(secret), std::string::npos);
        for (const auto& root : {home.store.path(), home.home.path()}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (entry.is_regular_file() && entry.path() != answers) {
                    EXPECT_EQ(testkit::slurp(entry.path()).find(secret), std::string::npos)
                        << entry.path();
                }
            }
        }
    }
}

// A teardown without the answers of an installation with a tunnel: no Cloudflare request can be
// made, so each Cloudflare row fails naming the answer it needs and the Azure resources are torn
// down all the same; the teardown is not complete and its resume command names --answers. With
// the answers, the same teardown removes the tunnel and its records.
TEST_F(CliAgainstAzureFake, ATeardownWithoutTheAnswersTearsDownAzureAndLeavesTheTunnelNamed) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-down-9Rf3-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    // The example overlay's tunnel and its direct record alone: its scripts and user-data block
    // run through Run Command, which the test above shows.
    const json overlay = testoverlays::tunnel_only();
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto [needs_path, answers] =
        testkit::write_example_answers(dir, examples / "needs-azure.json", secret, "tunnel-");
    const auto prices = dir / "prices";
    if (!fs::exists(prices)) {
        fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    }
    const auto planned =
        home.run({"plan", needs_path.string(), "--shape", "b", "--name", "tundown", "--token-seed",
                  "0123456789abcdef", "--offline", "--price-cache", prices.string(), "--overlay",
                  dir.write("overlay-tunnel.json", overlay.dump()).string(), "--json"},
                 {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--answers",
                                   answers.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto made = cloudflare.state();
    ASSERT_EQ(testkit::ingress_of(made, install)["total"], 3) << made.dump(1);
    const auto asked = cloudflare.requests().size();
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    const auto standing = [&] {
        std::vector<std::string> ids;
        for (const auto& resource : fake().resources()) {
            const std::string id = resource.value("id", "");
            if (id == group || id.starts_with(group + "/")) {
                ids.push_back(id);
            }
        }
        return ids;
    };
    ASSERT_FALSE(standing().empty());

    const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(down.status, 2) << down.err << down.out;
    EXPECT_EQ(down.err, fmt::format("dizazuzaviru: teardown stopped; dizazuzaviru teardown {0} "
                                    "--confirm {0} --answers <needs.json>\n",
                                    install));
    const auto doc = parsed(down);
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(
        doc["resume_command"],
        fmt::format("dizazuzaviru teardown {0} --confirm {0} --answers <needs.json>", install));
    std::map<std::string, std::string> failed;
    for (const auto& row : doc["resources"]) {
        if (row["status"] == "failed") {
            failed[row["id"].get<std::string>()] = row["error"].get<std::string>();
        } else {
            EXPECT_TRUE(row["status"] == "deleted" || row["status"] == "absent") << row.dump();
        }
    }
    const auto left = [](const std::string& what, const std::string& step) {
        return fmt::format("no Cloudflare API token: the secret \"cf_api_token\" was not handed "
                           "to this teardown, so the {} of {} is left as it stands; pass --answers "
                           "<needs.json> with overlay_answers.cf_api_token to remove it",
                           what, step);
    };
    EXPECT_EQ(failed, (std::map<std::string, std::string>{
                          {"overlay-erp-tunnel", left("tunnel", "overlay-erp-tunnel")},
                          {"overlay-erp-tunnel-direct",
                           left("direct-reach record", "overlay-erp-tunnel-direct")}}))
        << down.out;
    // Nothing of Azure's stands; Cloudflare was not asked anything and holds what it held.
    EXPECT_TRUE(standing().empty()) << fmt::format("{}", fmt::join(standing(), "\n"));
    EXPECT_EQ(cloudflare.requests().size(), asked);
    EXPECT_EQ(cloudflare.state(), made);

    const auto again = home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"});
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    const auto whole = parsed(again);
    EXPECT_EQ(whole["complete"], true) << again.out;
    EXPECT_EQ(whole["left_under_tag"], 0) << again.out;
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
    for (const auto& run : {down, again}) {
        EXPECT_EQ((run.out + run.err).find(secret), std::string::npos);
    }
}

// A second store that plans the same choice under the same name gets the same install id and
// its own tokens: its fresh apply finds the first store's resources standing and writes nothing;
// its teardown refuses them as foreign and removes nothing; its census sets them apart.
TEST_F(CliAgainstAzureFake, AnotherStoresInstallationOfTheIdIsNeverAppliedOverNorTornDown) {
    testkit::Home other;
    other.defaults = home.defaults;
    const testkit::HeldPort box(true);
    const std::string install = plan("a", "twins").value("install_id", "");
    ASSERT_FALSE(install.empty());
    ASSERT_EQ(plan("a", "twins", &other, "fedcba9876543210").value("install_id", ""), install);
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    const auto ours = standing_under(group);
    ASSERT_FALSE(ours.empty());
    const auto written = writes().size();

    const auto theirs_path = ready_copy(other, install, box.number(), "theirs.json");
    const auto refused = other.run({"apply", theirs_path.string(), "--json"});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find("were made by no record of this store's state: "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("resource-group " + group + ";"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("another store holds an installation of this id"), std::string::npos)
        << refused.err;
    EXPECT_EQ(writes().size(), written) << fmt::format("{}", fmt::join(writes(), "\n"));
    EXPECT_EQ(standing_under(group), ours);

    const auto listed = other.run({"census", install, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto census = parsed(listed);
    EXPECT_EQ(census["count"], 0) << listed.out;
    EXPECT_EQ(census["foreign"].size(), parsed(home.run({"census", install, "--json"}))["count"])
        << listed.out;

    const auto down = other.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(down.status, 2) << down.out;
    EXPECT_NE(down.err.find("were not created by this plan: "), std::string::npos) << down.err;
    EXPECT_EQ(writes().size(), written);
    EXPECT_EQ(standing_under(group), ours);

    const auto gone = home.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    EXPECT_EQ(standing_under(group), std::vector<std::string>{});
}

// Resource Manager may answer a listing with an empty first page and the rest behind next-page
// links. Every listing an ownership decision rests on reads them all: the census counts what a
// whole listing shows, another store's fresh apply is refused by what stands on later pages, and
// a teardown takes a twin there and is not complete while it stands.
TEST_F(CliAgainstAzureFake, ListingsSplitAcrossPagesAreReadToTheirLastPage) {
    testkit::Home other;
    other.defaults = home.defaults;
    const testkit::HeldPort box(true);
    const std::string install = plan("a", "paged").value("install_id", "");
    ASSERT_FALSE(install.empty());
    ASSERT_EQ(plan("a", "paged", &other, "fedcba9876543210").value("install_id", ""), install);
    const auto applied = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    const auto whole = parsed(home.run({"census", install, "--json"}));
    ASSERT_GT(whole.value("count", 0), 1) << whole.dump(1);

    // One entry a page, behind an empty first page.
    const testkit::ScatteredListings scattered(fake());
    const auto paged = home.run({"census", install, "--json"});
    ASSERT_EQ(paged.status, 0) << paged.err;
    const auto census = parsed(paged);
    EXPECT_EQ(census["count"], whole["count"]) << paged.out;
    EXPECT_EQ(census["resources"], whole["resources"]) << paged.out;
    EXPECT_EQ(census["by_kind"], whole["by_kind"]) << paged.out;

    // The other store's fresh apply sees what stands past the first page and writes nothing.
    const auto ours = standing_under(group);
    const auto written = writes().size();
    const auto refused = other.run(
        {"apply", ready_copy(other, install, box.number(), "theirs.json").string(), "--json"});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find("resource-group " + group + ";"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("another store holds an installation of this id"), std::string::npos)
        << refused.err;
    EXPECT_EQ(writes().size(), written) << fmt::format("{}", fmt::join(writes(), "\n"));
    EXPECT_EQ(standing_under(group), ours);
    const auto their_census = parsed(other.run({"census", install, "--json"}));
    EXPECT_EQ(their_census["count"], 0) << their_census.dump(1);
    EXPECT_EQ(their_census["foreign"].size(), whole["count"]) << their_census.dump(1);

    // A twin of the public address (its create sent twice), made last, so on the last page.
    std::string address;
    const auto state = home.state(install);
    for (const auto& record : state["resources"]) {
        if (record["kind"] == "public-ip") {
            address = record["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(address.empty());
    const auto standing = fake().resource(address);
    ASSERT_TRUE(standing);
    const auto twin = address + "-twin";
    fake().script({{"resources",
                    {{{"id", twin},
                      {"body",
                       {{"location", standing->value("location", "eastus")},
                        {"tags", standing->value("tags", json::object())},
                        {"sku", {{"name", "Standard"}}},
                        {"properties", {{"publicIPAllocationMethod", "Static"}}}}}}}}});
    fake().fault({{"method", "DELETE"},
                  {"path", twin},
                  {"status", 409},
                  {"json", {{"error", {{"code", "Conflict"}, {"message", "try again"}}}}}});
    const auto stopped = home.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(stopped.status, 2) << stopped.out;
    const auto first = parsed(stopped);
    EXPECT_EQ(first["complete"], false) << stopped.out;
    bool twin_failed = false;
    for (const auto& row : first["resources"]) {
        twin_failed = twin_failed
                      || (row["provider_id"] == twin && row["status"] == "failed"
                          && row["error"] == "Conflict: try again");
    }
    EXPECT_TRUE(twin_failed) << stopped.out;
    EXPECT_TRUE(fake().resource(twin));

    const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    const auto done = parsed(down);
    EXPECT_EQ(done["complete"], true) << down.out;
    EXPECT_EQ(done["left_under_tag"], 0) << down.out;
    EXPECT_FALSE(fake().resource(twin));
    EXPECT_EQ(standing_under(group), std::vector<std::string>{});
}

// A teardown without the answers, after an apply stopped right after its tunnel's create: the
// tunnel's record still says creating, and what it made stands unread on Cloudflare. It counts
// as left under the tag, as a created one does, until a teardown with the answers removes it.
// Of two such stores, every Azure name comes from the install id, and the storage account and the
// Cloudflare tunnel, known by their names, share their tokens too. A store whose state made
// nothing of what stands (its own installation torn down, or its fresh apply refused) removes
// none of it whatever its teardown is given: the other store's group, storage account and
// container, and its tunnel with its records, stay as they are, and its census counts none of
// them. The other store's census counts what its own teardowns remove or keep.
TEST_F(CliAgainstAzureFake, AStoreWhoseStateMadeNothingOfWhatStandsNeverRemovesAnyOfIt) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-twins-8Kd2-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    testkit::Home other;
    other.defaults = home.defaults;
    const testkit::HeldPort box(true);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto answered =
        testkit::write_example_answers(dir, examples / "needs-azure.json", secret, "twins-");
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const auto overlay = dir.write("overlay-tunnel.json", testoverlays::tunnel_only().dump());
    const auto plan_in = [&](const testkit::Home& h, const std::string& seed) {
        const auto made = h.run({"plan", answered.needs.string(), "--shape", "b", "--name",
                                 "twinaz", "--token-seed", seed, "--offline", "--price-cache",
                                 prices.string(), "--overlay", overlay.string(), "--json"},
                                {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string install = parsed(made)["install_id"];
        return std::pair{install,
                         ready_copy(h, install, box.number(), install + "-" + seed + ".json")};
    };
    const auto their_plan = plan_in(other, "fedcba9876543210");
    const auto my_plan = plan_in(home, "0123456789abcdef");
    const std::string install = their_plan.first;
    ASSERT_EQ(my_plan.first, install);
    const auto run = [&](const testkit::Home& h, std::vector<std::string> args) {
        args.insert(args.end(), {"--answers", answered.answers.string(), "--json"});
        return h.run(args);
    };
    const std::vector<std::string> confirmed = {"teardown", install, "--confirm", install};
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);

    // The other store builds its installation and tears it down first.
    const auto built = run(other, {"apply", their_plan.second.string()});
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    const auto razed = run(other, confirmed);
    ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
    ASSERT_EQ(standing_under(group), std::vector<std::string>{});
    ASSERT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0);

    // Then this store builds.
    const auto applied = run(home, {"apply", my_plan.second.string()});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    std::string account;
    std::string container;
    const auto made = parsed(applied);
    for (const auto& row : made["resources"]) {
        if (row["id"] == "storage-account") {
            account = row["provider_id"].get<std::string>();
        } else if (row["id"] == "blob-container") {
            container = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_TRUE(fake().resource(account)) << applied.out;
    ASSERT_TRUE(fake().resource(container)) << applied.out;
    ASSERT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 3);
    const auto census_of = [&](const testkit::Home& h) {
        const auto listed = run(h, {"census", install});
        EXPECT_EQ(listed.status, 0) << listed.err;
        return parsed(listed);
    };
    const auto ours = census_of(home);
    ASSERT_GT(ours["count"].get<std::size_t>(), 0u) << ours;
    EXPECT_EQ(ours["foreign"], json::array()) << ours;

    // Every way the other store's teardown can be asked, and its census.
    const auto removes_nothing = [&](const char* state) {
        SCOPED_TRACE(state);
        const auto azure = standing_under(group);
        const auto ingress = cloudflare.state();
        const auto mine_now = census_of(home);
        const auto listed = mine_now["count"].get<std::size_t>() + mine_now["children"].size();
        const auto written = writes().size();
        testkit::expect_teardowns_remove_nothing(
            [&](std::vector<std::string> args) { return run(other, std::move(args)); }, confirmed,
            "storage-account " + account, listed);
        if (HasFatalFailure()) {
            return;
        }
        const auto census = census_of(other);
        EXPECT_EQ(census["count"], 0) << census;
        EXPECT_EQ(census["foreign"].size(), listed) << census;
        EXPECT_EQ(writes().size(), written) << fmt::format("{}", fmt::join(writes(), "\n"));
        EXPECT_EQ(standing_under(group), azure);
        EXPECT_TRUE(fake().resource(account));
        EXPECT_TRUE(fake().resource(container));
        EXPECT_EQ(cloudflare.state(), ingress);
    };
    removes_nothing("its own installation torn down");

    // Planned again, the other store's fresh apply is refused and leaves every record planned.
    const auto again = plan_in(other, "fedcba9876543210");
    const auto refused = run(other, {"apply", again.second.string()});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find("were made by no record of this store's state: "), std::string::npos)
        << refused.err;
    const auto read_state = other.state(install);
    for (const auto& record : read_state["resources"]) {
        EXPECT_EQ(record["status"], "planned") << record;
    }
    removes_nothing("its fresh apply refused");

    // What this store's census counts is what its teardowns remove or keep, and nothing else.
    auto keep = confirmed;
    keep.push_back("--keep-data");
    const auto kept = run(home, keep);
    ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
    testkit::expect_census_accounted(ours, parsed(kept), {"deleted", "kept"});
    EXPECT_TRUE(fake().resource(account));
    removes_nothing("the other's data kept");

    const auto left = census_of(home);
    const auto gone = run(home, confirmed);
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    testkit::expect_census_accounted(left, parsed(gone), {"deleted"});
    EXPECT_EQ(parsed(gone)["complete"], true) << gone.out;
    EXPECT_EQ(standing_under(group), std::vector<std::string>{});
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0);
}

// A plan inside the group the environment names adopts that group: its first write puts this
// installation's tags on it (one PATCH). The record is marked begun before that write, so an apply
// killed right after it leaves a record the teardown releases: the group keeps its own tags and
// none of the installation's, and the teardown is complete only then.
// A PUT to a standing resource's path is an update on Resource Manager. The operator's own group
// stands under the planned name before the first apply, with its own tags and, in one case, the
// operator's disk in it: the apply reads it before its PUT and fails naming it, and nothing is
// ever written into it; the census counts none of it and the teardown leaves it as it stood.
TEST_F(CliAgainstAzureFake, AnOperatorsGroupOfThePlannedNameIsNeverWrittenCountedNorRemoved) {
    for (const bool holds_disk : {false, true}) {
        SCOPED_TRACE(holds_disk ? "holding the operator's disk" : "empty");
        const auto planned = plan("a", holds_disk ? "opsdisk" : "opsrg");
        const std::string install = planned["install_id"];
        ASSERT_FALSE(install.empty());
        const auto group =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
        const auto disk = group + "/providers/Microsoft.Compute/disks/ops-data";
        json resources = {
            {{"id", group}, {"body", {{"location", "eastus"}, {"tags", {{"owner", "ops"}}}}}}};
        if (holds_disk) {
            resources.push_back(
                {{"id", disk},
                 {"body",
                  {{"location", "eastus"},
                   {"tags", {{"owner", "ops"}}},
                   {"sku", {{"name", "Premium_LRS"}}},
                   {"properties",
                    {{"diskSizeGB", 8}, {"creationData", {{"createOption", "Empty"}}}}}}}});
        }
        fake().script({{"resources", resources}});
        const auto as_it_stands = [&] {
            json out = {{"group", (*fake().resource(group))["tags"]}};
            if (holds_disk) {
                out["disk"] = fake().resource(disk).has_value();
            }
            return out;
        };
        const auto stood = as_it_stands();
        ASSERT_EQ(stood["group"], json({{"owner", "ops"}}));
        // Nothing but reads reaches the group's own path.
        const auto written_into = [&] {
            std::vector<std::string> out;
            for (const auto& line : writes()) {
                if (line.ends_with(" " + group)) {
                    out.push_back(line);
                }
            }
            return out;
        };

        const testkit::HeldPort box(true);
        fake().clear();
        const auto applied =
            home.run({"apply", ready_at(install, box.number()).string(), "--json"});
        EXPECT_EQ(applied.status, 2) << applied.err << applied.out;
        const auto result = parsed(applied);
        ASSERT_EQ(result["resources"].size(), 1u) << applied.out;
        const auto& row = result["resources"][0];
        EXPECT_EQ(row["id"], "resource-group") << row;
        EXPECT_EQ(row["status"], "failed") << row;
        EXPECT_EQ(
            row["error"],
            fmt::format("resource group {}-rg already exists and is not this installation's (it "
                        "carries no token of this tool); nothing was written into it and it "
                        "is never deleted: remove or rename it yourself, or plan another "
                        "name",
                        install))
            << row;
        EXPECT_EQ(home.state(install)["resources"][0]["provider_id"], nullptr);
        EXPECT_EQ(written_into(), std::vector<std::string>{});
        EXPECT_EQ(as_it_stands(), stood);

        const auto census = home.run({"census", install, "--json"});
        ASSERT_EQ(census.status, 0) << census.err;
        EXPECT_EQ(parsed(census)["count"], 0) << census.out;
        EXPECT_EQ(census.out.find(group), std::string::npos) << census.out;

        fake().clear();
        const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
        ASSERT_EQ(down.status, 0) << down.err << down.out;
        EXPECT_EQ(parsed(down)["complete"], true) << down.out;
        EXPECT_EQ(down.out.find(group), std::string::npos) << down.out;
        EXPECT_EQ(written_into(), std::vector<std::string>{});
        EXPECT_EQ(as_it_stands(), stood);
    }
}

TEST_F(CliAgainstAzureFake, AnApplyKilledAfterItsGroupsAdoptionLeavesNoTagOfItsOwnAfterTeardown) {
    const std::string name = "adoptrg-standing";
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}", fake().subscription(), name);
    fake().script({{"resources",
                    {{{"id", group},
                      {"body", {{"location", "eastus"}, {"tags", {{"owner", "operator"}}}}}}}}});
    home.defaults["AZURE_RESOURCE_GROUP"] = name;
    const auto planned = plan("a", "adoptrg");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    ASSERT_TRUE(planned["resources"][0].contains("adopt")) << planned["resources"][0];
    testkit::KillProxy proxy({"--upstream", fake().url()});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    // The tool asks for tokens of the endpoint it is given, the proxy.
    fake().script({{"settings", {{"resource_manager_urls", {proxy.url()}}}}});
    auto env = home.env();
    env["DIZAZUZAVIRU_AZURE_ARM_URL"] = proxy.url();
    const auto tags = [&] { return (*fake().resource(group))["tags"]; };

    proxy.arm(0, json::array(
                     {{{"method", "PATCH"}, {"path", "/resourceGroups/" + name}, {"do", "kill"}}}));
    const auto killed =
        proxy.run({"apply", (home.install_dir(install) / "plan.json").string(), "--json"}, env);
    ASSERT_EQ(killed.status, 128 + 9) << killed.err << killed.out << proxy.log();
    const auto record = home.state(install)["resources"][0];
    EXPECT_EQ(record["status"], "creating") << record;
    EXPECT_EQ(record["adopted_from"], "env:AZURE_RESOURCE_GROUP") << record;
    EXPECT_EQ(tags()["dizazuzaviru:install"], install) << tags();
    // The group is listed under the tag, as adopted: nothing a teardown removes.
    const auto census = home.run({"census", install, "--json"});
    ASSERT_EQ(census.status, 0) << census.err;
    EXPECT_EQ(parsed(census)["count"], 0) << census.out;
    EXPECT_EQ(ids_of(parsed(census)["adopted"]), std::vector<std::string>{group}) << census.out;

    proxy.arm(0);
    const auto down = proxy.run({"teardown", install, "--confirm", install, "--json"}, env);
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    const auto doc = parsed(down);
    EXPECT_EQ(doc["complete"], true) << down.out;
    EXPECT_EQ(doc["left_under_tag"], 0) << down.out;
    EXPECT_EQ(statuses(doc), (std::map<std::string, std::string>{{"resource-group", "released"}}))
        << down.out;
    EXPECT_EQ(tags(), json({{"owner", "operator"}}));
    EXPECT_EQ(home.state(install)["resources"][0]["status"], "planned");
}

// An apply stopped before its storage account, and an account put under the planned name into the
// installation's group meanwhile: the operator's own, or a copy that carries the step's token and
// nothing else. Its id shows its name and nothing more, so it is never the step's: each resume
// fails the account's row and writes nothing into it, its record stays planned, the census never
// counts it, and the teardown neither writes into it nor deletes it (nor the group that holds it).
TEST_F(CliAgainstAzureFake, AStorageAccountStandingUnderThePlannedNameIsNeverTakenNorWrittenInto) {
    struct Case {
        std::string name;
        std::function<json(const std::string& token)> tags;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"opsacct",
         [](const std::string&) {
             return json{{"team", "ops"}};
         },
         "it carries no token of this tool"},
        {"copyacct",
         [](const std::string& token) {
             return json{{"dizazuzaviru:token", token}};
         },
         "it carries the step's token without this installation's install and step tags"},
    };
    const testkit::HeldPort box(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().clear();
        const auto planned = plan("b", c.name);
        const std::string install = planned.value("install_id", "");
        ASSERT_FALSE(install.empty());
        json step;
        for (const auto& s : planned["resources"]) {
            if (s["id"] == "storage-account") {
                step = s;
            }
        }
        ASSERT_TRUE(step.is_object()) << planned;
        const std::string name = step["parameters"]["name"];
        const std::string token = step["client_token"];
        EXPECT_NE(token, name) << "a name is no token";
        const auto group =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
        const auto account = group + "/providers/Microsoft.Storage/storageAccounts/" + name;

        // The first apply stops at the security group, before the account.
        fake().script({{"faults",
                        {{{"method", "PUT"},
                          {"path_contains", "/networkSecurityGroups/"},
                          {"status", 502},
                          {"body", "upstream fell over"}}}}});
        const auto first = home.run({"apply", ready_at(install, box.number()).string(), "--json"});
        ASSERT_EQ(first.status, 2) << first.err << first.out;
        ASSERT_TRUE(fake().resource(group));
        ASSERT_FALSE(fake().resource(account));
        fake().script({{"resources",
                        {{{"id", account},
                          {"body",
                           {{"location", "westeurope"},
                            {"kind", "StorageV2"},
                            {"sku", {{"name", "Standard_LRS"}}},
                            {"tags", c.tags(token)},
                            {"properties", {{"accessTier", "Hot"}}}}}}}}});
        const auto stood = fake().resource(account);
        ASSERT_TRUE(stood);
        const auto written_into = [&] {
            std::vector<std::string> out;
            for (const auto& line : writes()) {
                if (line.find("/storageAccounts/" + name) != std::string::npos) {
                    out.push_back(line);
                }
            }
            return out;
        };
        const std::string refusal =
            fmt::format("storage account {} already exists and is not this installation's ({}); "
                        "nothing was written into it and it is never deleted",
                        name, c.why);

        for (int again = 0; again < 2; ++again) {
            SCOPED_TRACE(again);
            const auto resumed = home.run({"apply", "--resume", install, "--json"});
            EXPECT_EQ(resumed.status, 2) << resumed.err << resumed.out;
            const json rows = parsed(resumed);
            ASSERT_FALSE(rows["resources"].empty()) << resumed.out;
            const json failed = rows["resources"].back();
            EXPECT_EQ(failed.value("id", ""), "storage-account") << resumed.out;
            EXPECT_EQ(failed.value("status", ""), "failed") << resumed.out;
            EXPECT_NE(failed.value("error", "").find(refusal), std::string::npos) << failed;
            EXPECT_EQ(written_into(), std::vector<std::string>{});
            EXPECT_EQ(fake().resource(account), stood);
        }
        const json state = home.state(install);
        for (const auto& record : state["resources"]) {
            if (record["id"] == "storage-account") {
                EXPECT_EQ(record["status"], "planned") << record;
            }
        }

        const auto listed = home.run({"census", install, "--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find(name), std::string::npos) << listed.out;
        const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        const json result = parsed(down);
        EXPECT_EQ(result["complete"], false) << down.out;
        EXPECT_EQ(statuses(result),
                  (std::map<std::string, std::string>{{"network-security-group", "deleted"},
                                                      {"virtual-network", "deleted"},
                                                      {"resource-group", "failed"}}))
            << down.out;
        EXPECT_EQ(written_into(), std::vector<std::string>{}) << down.out;
        EXPECT_EQ(fake().resource(account), stood);
        EXPECT_TRUE(fake().resource(group)) << "the group that holds it was deleted";
    }
}

TEST_F(CliAgainstAzureFake, ATunnelLeftCreatingWithoutTheAnswersCountsAsLeftUnderTheTag) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-creating-4Qx7-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const json overlay = testoverlays::tunnel_only();
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto [needs_path, answers] =
        testkit::write_example_answers(dir, examples / "needs-azure.json", secret, "tunnel-");
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const auto planned =
        home.run({"plan", needs_path.string(), "--shape", "a", "--name", "tuncreating",
                  "--token-seed", "0123456789abcdef", "--offline", "--price-cache", prices.string(),
                  "--overlay", dir.write("overlay-tunnel.json", overlay.dump()).string(), "--json"},
                 {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const auto plan_doc = parsed(planned);
    const std::string install = plan_doc["install_id"];
    // Every step before the tunnel is one create: the tunnel's is the change the run stops at.
    std::size_t tunnel_create = 0;
    for (const auto& step : plan_doc["resources"]) {
        ++tunnel_create;
        if (step["id"] == "overlay-erp-tunnel") {
            break;
        }
    }
    const auto stopped = home.run({"apply", ready_at(install, box.number()).string(), "--answers",
                                   answers.string(), "--json"},
                                  {{"DIZAZUZAVIRU_KILL_AFTER", std::to_string(tunnel_create)}});
    ASSERT_EQ(stopped.status, 2) << stopped.out;
    ASSERT_NE(stopped.err.find("apply interrupted after overlay-erp-tunnel was created"),
              std::string::npos)
        << stopped.err;
    const auto read_state = home.state(install);
    for (const auto& record : read_state["resources"]) {
        if (record["id"] == "overlay-erp-tunnel") {
            ASSERT_EQ(record["status"], "creating") << record;
        }
    }
    ASSERT_GT(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);

    const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(down.status, 2) << down.err << down.out;
    const auto doc = parsed(down);
    EXPECT_EQ(doc["complete"], false) << down.out;
    EXPECT_EQ(doc["left_under_tag"], 1) << down.out;
    EXPECT_EQ(statuses(doc)["overlay-erp-tunnel"], "failed") << down.out;
    const auto text = home.run({"teardown", install, "--confirm", install});
    EXPECT_NE(text.out.find("Stopped. 1 resource(s) still carry the install tag."),
              std::string::npos)
        << text.out;

    const auto again = home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"});
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(parsed(again)["complete"], true) << again.out;
    EXPECT_EQ(parsed(again)["left_under_tag"], 0) << again.out;
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
}

// The needs the operator plans from, and the file --answers hands in: the same with these
// answers. Their names begin with `stem`.
std::pair<fs::path, fs::path> needs_and_answers(const testkit::TempDir& dir,
                                                const std::string& stem, const json& answers) {
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    auto document = json::parse(testkit::slurp(examples / "needs-azure.json"));
    const auto needs = dir.write(stem + "needs.json", document.dump());
    document["overlay_answers"] = answers;
    return {needs, dir.write(stem + "answers.json", document.dump())};
}

// Every text the runs printed and every file the store holds, for a scan for secret values.
std::string everything(const std::vector<testkit::Outcome>& runs, const fs::path& store) {
    std::string out;
    for (const auto& run : runs) {
        out += run.out + "\n" + run.err + "\n";
    }
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        out += entry.path().string() + "\n";
        if (entry.is_regular_file()) {
            out += testkit::slurp(entry.path()) + "\n";
        }
    }
    return out;
}

// An answer is a Cloudflare token only when a Cloudflare step of the plan names it, whatever its
// name says: the operator's VPN key "vpn_tunnel_psk" is for the box alone. A fresh apply, a
// census and a teardown of an installation without a Cloudflare step send nothing to Cloudflare,
// and a key with a line break in it (no header could carry it) stops none of them.
TEST_F(CliAgainstAzureFake, AnAnswerNoCloudflareStepNamesIsSentToNoCloudflare) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    testkit::CloudflareFake cloudflare(
        {{"accounts", {{{"id", std::string(testkit::example_account)}}}},
         {"zones", {{{"id", std::string(testkit::example_zone)}, {"name", "example.com"}}}}});
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const auto overlay = dir.write("overlay-vpn.json", testoverlays::vpn_secret_only().dump());
    struct Case {
        std::string name;
        std::string psk;
    };
    const std::vector<Case> cases = {{"vpnline", "psk-Vq7pW2-one-line-3RtZ"},
                                     {"vpnbreak", "psk-Vq7pW2-first-line\nsecond-line-3RtZ"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [needs, answers] =
            needs_and_answers(dir, c.name + "-", {{"vpn_tunnel_psk", c.psk}});
        const auto planned =
            home.run({"plan", needs.string(), "--shape", "a", "--name", c.name, "--token-seed",
                      "0123456789abcdef", "--offline", "--price-cache", prices.string(),
                      "--overlay", overlay.string(), "--json"},
                     {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        ASSERT_EQ(planned.status, 0) << planned.err;
        const std::string install = parsed(planned)["install_id"];
        std::vector<testkit::Outcome> runs = {planned};
        runs.push_back(home.run({"apply", ready_at(install, box.number()).string(), "--answers",
                                 answers.string(), "--json"}));
        EXPECT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
        runs.push_back(home.run({"census", install, "--answers", answers.string(), "--json"}));
        EXPECT_EQ(runs.back().status, 0) << runs.back().err;
        EXPECT_EQ(parsed(runs.back())["unread"], json::array()) << runs.back().out;
        runs.push_back(home.run(
            {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
        EXPECT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
        EXPECT_EQ(parsed(runs.back()).value("complete", false), true) << runs.back().out;

        EXPECT_EQ(cloudflare.requests(), std::vector<json>{})
            << fmt::format("{}", fmt::join(cloudflare.request_lines(), "\n"));
        const auto written = everything(runs, home.store.path());
        std::vector<std::string> forms = {c.psk};
        for (std::size_t from = 0; from < c.psk.size();) {
            const auto end = c.psk.find('\n', from);
            forms.push_back(c.psk.substr(from, end - from));
            from = end == std::string::npos ? c.psk.size() : end + 1;
        }
        for (const auto& form : forms) {
            EXPECT_EQ(written.find(form), std::string::npos) << form;
        }
    }
}

// Two tunnels, each in its own account and zone, each made with its own token: every Cloudflare
// request goes with the token of the step whose resource it concerns (the fake refuses a token
// anywhere but its own account and zone). The census lists once per token and finds both; the
// teardown removes each with its own; no other answer ever reaches Cloudflare.
TEST_F(CliAgainstAzureFake, TwoTunnelsWithTwoTokensAreEachMadeListedAndRemovedWithTheirOwn) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string token_a = "cfTOKEN-side-a-4Kd9-never-written";
    const std::string token_b = "cfTOKEN-side-b-7Lm2-never-written";
    const std::string psk = "psk-beside-the-tunnels-8Wq1";
    testkit::CloudflareFake cloudflare(testoverlays::two_tunnels_seed(token_a, token_b));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const auto [needs, answers] = needs_and_answers(
        dir, "pair-", {{"cf_token_a", token_a}, {"cf_token_b", token_b}, {"vpn_tunnel_psk", psk}});
    const auto planned = home.run(
        {"plan", needs.string(), "--shape", "a", "--name", "pair", "--token-seed",
         "0123456789abcdef", "--offline", "--price-cache", prices.string(), "--overlay",
         dir.write("overlay-pair.json", testoverlays::two_tunnels().dump()).string(), "--json"},
        {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    std::vector<testkit::Outcome> runs = {planned};
    for (auto& run :
         testkit::runs_of_two_tunnels(home, cloudflare, install, ready_at(install, box.number()),
                                      answers, token_a, token_b)) {
        runs.push_back(std::move(run));
    }
    EXPECT_EQ(runs.size(), 4u);

    // The VPN key went nowhere, and no token was written or shown.
    const auto written = everything(runs, home.store.path());
    for (const auto& secret : {token_a, token_b, psk}) {
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
        for (const auto& request : cloudflare.requests()) {
            EXPECT_EQ(request.dump().find(psk), std::string::npos) << request;
        }
    }
}

// A box that never answers on its port: the readiness step fails at its bound, and the failure
// shows the operator what the machine's instance view says (read, never a secret in it).
TEST_F(CliAgainstAzureFake, AVmReadyThatNeverAnswersShowsTheMachinesBootDiagnostics) {
    struct Case {
        std::string name;
        json view; // the fake's instance view of the machine
        std::string diagnosed;
    };
    const std::vector<Case> cases = {
        {"silenta",
         {{"power", "running"}, {"provisioning", "succeeded"}, {"agent", nullptr}},
         "state running, status checks: system ok, instance initializing; command channel: not "
         "registered"},
        {"silentb",
         {{"power", "running"}, {"provisioning", "succeeded"}, {"agent", "Ready"}},
         "state running, status checks: system ok, instance ok; command channel: registered"},
        {"silentc",
         {{"power", "deallocated"}, {"provisioning", "failed"}, {"agent", "Not Ready"}},
         "state deallocated, status checks: system impaired, instance Not Ready; command "
         "channel: not registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan("a", c.name);
        const std::string install = planned["install_id"];
        ASSERT_FALSE(install.empty());
        // The box's port refuses every connection, and the wait's bound is spent at once.
        const auto plan_path = edit_plan(install, [&](json& step) {
            if (step["kind"] == "vm-ready") {
                step["parameters"]["port"] = refusing.number();
                step["parameters"]["timeout_seconds"] = 0;
            }
        });
        const auto machine =
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg/providers/Microsoft.Compute/"
                        "virtualMachines/{}-vm",
                        fake().subscription(), install, install);
        fake().script({{"instance_views", {{machine, c.view}}}});
        fake().clear();
        const auto applied = home.run({"apply", plan_path.string(), "--json"});
        EXPECT_EQ(applied.status, 2) << applied.err << applied.out;
        EXPECT_EQ(applied.err, fmt::format("dizazuzaviru: apply stopped at vm-ready; dizazuzaviru "
                                           "apply --resume {}\n",
                                           install));
        const auto doc = parsed(applied);
        const auto& failed = doc["resources"].back();
        EXPECT_EQ(failed["id"], "vm-ready");
        EXPECT_EQ(failed["status"], "failed");
        EXPECT_EQ(failed["error"],
                  fmt::format("the box at 127.0.0.1:{} did not answer within 0 "
                              "s (the VM's custom data installs ZizizOZ first: its log is "
                              "/var/log/cloud-init-output.log on the VM); instance {}: {}; "
                              "console: not read: boot diagnostics are not enabled on the "
                              "engine's VM (no diagnosticsProfile); the serial console is unread",
                              refusing.number(), machine, c.diagnosed))
            << applied.out;
        // The machine's instance view was read for it.
        const auto lines = fake().request_lines();
        EXPECT_NE(std::ranges::find(lines, "GET " + machine + "/instanceView"), lines.end())
            << fmt::format("{}", fmt::join(lines, "\n"));
        // The record keeps the diagnostics, and no secret is anywhere in what was written.
        const auto state = home.state(install);
        json diagnostics;
        for (const auto& record : state["resources"]) {
            if (record["id"] == "vm-ready") {
                diagnostics = record.value("diagnostics", json());
            }
        }
        EXPECT_EQ(diagnostics.value("instance", ""), machine) << state.dump(1);
        std::string password;
        for (const auto& request : fake().arm_requests()) {
            if (request["method"] == "PUT"
                && type_of(request["path"].get<std::string>())
                       == "Microsoft.Compute/virtualMachines") {
                password = request["json"]["properties"]["osProfile"]["adminPassword"];
            }
        }
        ASSERT_FALSE(password.empty());
        for (const auto& secret : {password, fake().client_secret()}) {
            EXPECT_EQ(applied.out.find(secret), std::string::npos);
            EXPECT_EQ(testkit::slurp(home.install_dir(install) / "state.json").find(secret),
                      std::string::npos);
            EXPECT_EQ(testkit::slurp(home.install_dir(install) / "apply.log").find(secret),
                      std::string::npos);
        }
        // The screen of a resumed run, which waits again in vain, shows the same reading.
        const auto screen = home.run({"apply", "--resume", install});
        EXPECT_EQ(screen.status, 2);
        EXPECT_NE((screen.out + screen.err).find(c.diagnosed), std::string::npos)
            << screen.out << screen.err;
    }
}

// An operator's edit leaves the tunnel's configuration naming no host: the tunnel's CNAME is
// still found by the owner comment its create wrote, so the census lists it and the teardown
// removes it before the tunnel, complete with nothing left under the tag.
TEST_F(CliAgainstAzureFake, ATunnelsCnameIsFoundByItsOwnerCommentWhateverItsConfigurationNames) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-cname-3Vb8-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto [install, answers] = applied_tunnel("cnameaz", secret, box.number());
    ASSERT_FALSE(install.empty());
    const auto runs = testkit::runs_of_an_unnamed_cname(home, cloudflare, install, answers, secret,
                                                        "overlay-erp-tunnel");
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
    EXPECT_EQ(standing_under(fmt::format("/subscriptions/{}/resourceGroups/{}-rg",
                                         fake().subscription(), install)),
              std::vector<std::string>{});
    EXPECT_EQ(everything(runs, home.store.path()).find(secret), std::string::npos);
}

// Only the service's own not-found says a resource is gone, on Resource Manager and on Cloudflare
// alike. One installation with a tunnel meets, while it is torn down: a gateway's 404 page for
// the tunnel's read by id, then for the public IP's; Resource Manager's own not-found for the
// public IP while the teardown's listing holds it; and, first, a census of its state file
// spoiled. Each teardown stops (exit 2) with the record created and its resource standing and
// owned; the census says the state does not read and asks nothing of either cloud; the honest
// teardown then removes everything.
TEST_F(CliAgainstAzureFake, OnlyTheServicesOwnNotFoundMarksARecordGone) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-gateway-8Qp2-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto [install, answers] = applied_tunnel("gateway", secret, box.number());
    ASSERT_FALSE(install.empty());
    std::map<std::string, std::string> ids;
    const auto applied = home.state(install);
    for (const auto& record : applied["resources"]) {
        ids[record["id"].get<std::string>()] = record.value("provider_id", "");
    }
    const auto tunnel = ids["overlay-erp-tunnel"];
    std::string address;
    for (const auto& [id, pid] : ids) {
        if (pid.find("/publicIPAddresses/") != std::string::npos) {
            address = id;
        }
    }
    ASSERT_NE(tunnel.find('/'), std::string::npos) << tunnel;
    ASSERT_FALSE(address.empty());
    const auto tunnel_path =
        fmt::format("/accounts/{}/cfd_tunnel/{}", tunnel.substr(0, tunnel.find('/')),
                    tunnel.substr(tunnel.find('/') + 1));
    const std::string page = "<!DOCTYPE html><html><body>ResourceNotFound. Tunnel not found."
                             "</body></html>";
    const auto status_of = [&](const std::string& step) {
        const auto state = home.state(install);
        for (const auto& record : state["resources"]) {
            if (record["id"] == step) {
                return record.value("status", "");
            }
        }
        return std::string("(no record)");
    };
    std::vector<testkit::Outcome> runs;
    const auto teardown = [&] {
        runs.push_back(home.run(
            {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
        return runs.back();
    };
    // The census sees what stands as the installation's own, and nothing as another's.
    const auto owned = [&](const std::string& kind) {
        runs.push_back(home.run({"census", install, "--answers", answers.string(), "--json"}));
        const auto& census = runs.back();
        ASSERT_EQ(census.status, 0) << testkit::what_ran(census);
        const auto listing = parsed(census);
        EXPECT_EQ(listing.value("foreign", json::array()), json::array()) << census.out;
        EXPECT_EQ(listing["by_kind"].value(kind, 0), 1) << census.out;
    };

    {
        SCOPED_TRACE("census: a state that does not read");
        const auto state_path = home.install_dir(install) / "state.json";
        const auto kept = testkit::slurp(state_path);
        auto spoiled = json::parse(kept);
        spoiled["restore_points"] = json::array({{{"id", "rp-1"}, {"at", 7}}});
        std::ofstream(state_path, std::ios::trunc) << spoiled.dump();
        fake().clear();
        const auto cloudflare_before = cloudflare.request_lines().size();
        runs.push_back(home.run({"census", install, "--answers", answers.string()}));
        const auto& census = runs.back();
        EXPECT_EQ(census.status, 2) << testkit::what_ran(census);
        EXPECT_EQ(census.out, "");
        EXPECT_NE(census.err.find(state_path.string()), std::string::npos) << census.err;
        EXPECT_NE(census.err.find("$.restore_points[0].at"), std::string::npos) << census.err;
        EXPECT_EQ(fake().arm_requests().size(), 0u);
        EXPECT_EQ(cloudflare.request_lines().size(), cloudflare_before);
        std::ofstream(state_path, std::ios::trunc) << kept;
    }
    {
        SCOPED_TRACE("a gateway's page answers the tunnel's read with 404");
        cloudflare.set_faults(json::array({{{"method", "GET"},
                                            {"path", tunnel_path},
                                            {"times", -1},
                                            {"status", 404},
                                            {"headers", {{"Content-Type", "text/html"}}},
                                            {"body", page}}}));
        const auto down = teardown();
        EXPECT_EQ(down.status, 2) << testkit::what_ran(down);
        EXPECT_NE(
            down.err.find("probe-by-id: cloudflare GET cfd_tunnel/{id} tunnel: HTTP 404 from "),
            std::string::npos)
            << down.err;
        EXPECT_NE(down.err.find(": the reply is an HTML page, not Cloudflare's not-found answer"),
                  std::string::npos)
            << down.err;
        EXPECT_EQ(status_of("overlay-erp-tunnel"), "created");
        for (const auto& t : cloudflare.state()["tunnels"]) {
            EXPECT_TRUE(t["deleted_at"].is_null()) << t.dump();
        }
        cloudflare.set_faults(json::array());
        owned("tunnel");
    }
    {
        SCOPED_TRACE("a gateway's page answers the public IP's read with 404");
        fake().fault({{"method", "GET"},
                      {"path", ids[address]},
                      {"status", 404},
                      {"headers", {{"Content-Type", "text/html"}}},
                      {"body", page}});
        const auto down = teardown();
        EXPECT_EQ(down.status, 2) << testkit::what_ran(down);
        EXPECT_NE(down.err.find(fmt::format("probe-by-id: GET public-ip: HTTP 404 with an HTML "
                                            "page, not Resource Manager's error answer")),
                  std::string::npos)
            << down.err;
        EXPECT_EQ(status_of("overlay-erp-tunnel"), "deleted");
        EXPECT_EQ(status_of(address), "created");
        EXPECT_TRUE(fake().resource(ids[address]));
        owned("public-ip");
    }
    {
        SCOPED_TRACE("Resource Manager's own not-found for the public IP its listing holds");
        fake().fault(
            {{"method", "GET"},
             {"path", ids[address]},
             {"status", 404},
             {"json", {{"error", {{"code", "ResourceNotFound"}, {"message", "not found"}}}}}});
        const auto down = teardown();
        EXPECT_EQ(down.status, 2) << testkit::what_ran(down);
        const auto doc = parsed(down);
        EXPECT_EQ(statuses(doc)[address], "failed") << down.out;
        EXPECT_NE(down.out.find(fmt::format("the look-up by id answered that public-ip {} is not "
                                            "there, though this teardown's listing holds it",
                                            ids[address])),
                  std::string::npos)
            << down.out;
        EXPECT_EQ(status_of(address), "created");
        EXPECT_TRUE(fake().resource(ids[address]));
        owned("public-ip");
    }

    const auto down = teardown();
    ASSERT_EQ(down.status, 0) << testkit::what_ran(down);
    const auto whole = parsed(down);
    EXPECT_EQ(whole["complete"], true) << down.out;
    EXPECT_EQ(whole["left_under_tag"], 0) << down.out;
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
    EXPECT_EQ(standing_under(fmt::format("/subscriptions/{}/resourceGroups/{}-rg",
                                         fake().subscription(), install)),
              std::vector<std::string>{});
    EXPECT_EQ(everything(runs, home.store.path()).find(secret), std::string::npos);
}

// A Cloudflare read by id answered with a success status and no tunnel, record or configuration
// in it (a null result, an empty one, none at all) is the failure of that read: the teardown
// stops with exit status 2 and names the cause, marks nothing absent or deleted and deletes
// nothing it should not; the next teardown, answered honestly, removes everything.
TEST_F(CliAgainstAzureFake, AGarbledCloudflareReadStopsTheTeardownAndNothingIsTakenForGone) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-garbled-6Hn1-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto [install, answers] = applied_tunnel("garbledcf", secret, box.number());
    ASSERT_FALSE(install.empty());
    std::map<std::string, std::string> ids;
    const auto applied = home.state(install);
    for (const auto& record : applied["resources"]) {
        ids[record["id"].get<std::string>()] = record.value("provider_id", "");
    }
    const auto tunnel = ids["overlay-erp-tunnel"];
    const auto direct = ids["overlay-erp-tunnel-direct"];
    ASSERT_NE(tunnel.find('/'), std::string::npos) << tunnel;
    ASSERT_NE(direct.find('/'), std::string::npos) << direct;
    const auto tunnel_path =
        fmt::format("/accounts/{}/cfd_tunnel/{}", tunnel.substr(0, tunnel.find('/')),
                    tunnel.substr(tunnel.find('/') + 1));
    const auto record_path =
        fmt::format("/zones/{}/dns_records/{}", direct.substr(0, direct.find('/')),
                    direct.substr(direct.find('/') + 1));
    const json null_result = {{"success", true}, {"errors", json::array()}, {"result", nullptr}};
    const json empty_result = {
        {"success", true}, {"errors", json::array()}, {"result", json::object()}};
    const json no_result = {{"success", true}, {"errors", json::array()}};
    struct Case {
        std::string name;
        std::string step; // whose resource the garbled read is of
        std::string path;
        int after; // requests of the path answered as usual first
        json reply;
        std::string op;
    };
    // The walk reaches the direct record before the tunnel: its cases come first, and the first
    // tunnel case removes the record (and the tunnel's CNAME) as it should.
    const std::vector<Case> cases = {
        {"the record's probe", "overlay-erp-tunnel-direct", record_path, 0, null_result,
         "cloudflare GET dns_records/{id}"},
        {"the record's read in its delete", "overlay-erp-tunnel-direct", record_path, 1,
         empty_result, "cloudflare GET dns_records/{id}"},
        {"the tunnel's probe", "overlay-erp-tunnel", tunnel_path, 0, no_result,
         "cloudflare GET cfd_tunnel/{id}"},
        {"the tunnel's read in its delete", "overlay-erp-tunnel", tunnel_path, 1, null_result,
         "cloudflare GET cfd_tunnel/{id}"},
        {"the tunnel's configuration read", "overlay-erp-tunnel", tunnel_path + "/configurations",
         0, empty_result, "cloudflare GET cfd_tunnel/{id}/configurations"},
    };
    const auto group =
        fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake().subscription(), install);
    std::vector<testkit::Outcome> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloudflare.set_faults(json::array({{{"method", "GET"},
                                            {"path", c.path},
                                            {"after", c.after},
                                            {"times", -1},
                                            {"status", 200},
                                            {"json", c.reply}}}));
        runs.push_back(home.run(
            {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
        const auto& run = runs.back();
        EXPECT_EQ(run.status, 2) << testkit::what_ran(run);
        // A failed probe ends the command naming the read; a failed delete gives the record a
        // failed row whose error says why, and the teardown stops.
        const std::string cause = "the reply (HTTP 200) could not be read: ";
        const auto doc = json::parse(run.out, nullptr, false);
        if (c.after == 0 && c.path != tunnel_path + "/configurations") {
            EXPECT_NE(run.err.find("probe-by-id: " + c.op + " tunnel: " + cause), std::string::npos)
                << run.err;
        } else {
            ASSERT_TRUE(doc.is_object()) << testkit::what_ran(run);
            EXPECT_EQ(statuses(doc)[c.step], "failed") << run.out;
            EXPECT_NE(run.out.find(cause), std::string::npos) << run.out;
        }
        const auto state = home.state(install);
        for (const auto& record : state["resources"]) {
            if (record["id"] == c.step) {
                EXPECT_EQ(record["status"], "created") << record.dump();
            }
        }
        // What the garbled read was of stands, and so does everything of Azure's after it.
        const auto held = cloudflare.state();
        if (c.path == record_path) {
            EXPECT_NE(held["records"].dump().find(direct.substr(direct.find('/') + 1)),
                      std::string::npos);
        }
        for (const auto& t : held["tunnels"]) {
            EXPECT_TRUE(t["deleted_at"].is_null()) << t.dump();
        }
        EXPECT_FALSE(standing_under(group).empty());
    }

    cloudflare.set_faults(json::array());
    runs.push_back(home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    const auto whole = parsed(runs.back());
    EXPECT_EQ(whole["complete"], true) << runs.back().out;
    EXPECT_EQ(whole["left_under_tag"], 0) << runs.back().out;
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
    EXPECT_EQ(standing_under(group), std::vector<std::string>{});
    EXPECT_EQ(everything(runs, home.store.path()).find(secret), std::string::npos);
}

// A tunnel that an operator made under the planned name while the apply was stopped, after its
// Azure part and before its tunnel, carries no token of this store's state: the resume fails
// naming it and leaves it as it stands (its configuration, no CNAME or A record pointed at it),
// the census calls it foreign, and the teardown never deletes it.
TEST_F(CliAgainstAzureFake, AnOperatorsTunnelOfThePlannedNameIsNeverTakenConfiguredOrDeleted) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-operator-8Kd2-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    const testkit::HeldPort box(true);
    const auto planned = planned_tunnel("opstunnel", secret, box.number());
    ASSERT_FALSE(planned.install.empty());
    const auto& install = planned.install;
    ASSERT_GT(planned.before_tunnel, 0u);

    std::vector<testkit::Outcome> runs;
    runs.push_back(
        home.run({"apply", planned.plan.string(), "--answers", planned.answers.string(), "--json"},
                 {{"DIZAZUZAVIRU_KILL_AFTER", std::to_string(planned.before_tunnel)}}));
    ASSERT_EQ(runs.back().status, 2) << testkit::what_ran(runs.back());
    ASSERT_NE(runs.back().err.find("apply interrupted after"), std::string::npos)
        << runs.back().err;
    const auto stopped_state = home.state(install);
    ASSERT_TRUE(std::any_of(stopped_state["resources"].begin(), stopped_state["resources"].end(),
                            [](const json& record) {
                                return record["id"] == "overlay-erp-tunnel"
                                       && record["status"] == "planned";
                            }))
        << stopped_state.dump(1);
    ASSERT_EQ(cloudflare.state()["tunnels"], json::array()) << cloudflare.state().dump(1);

    const std::string name = "zizizoz-" + install + "-erp-tunnel";
    const auto theirs =
        testkit::operator_tunnel(cloudflare, secret, std::string(testkit::example_account), name,
                                 testkit::operators_configuration("erp.example.com"));
    ASSERT_FALSE(theirs.empty());
    const auto as_made = testkit::tunnel_held(cloudflare, theirs);
    ASSERT_TRUE(as_made.has_value());
    const auto untouched = [&](const std::string& after) {
        EXPECT_EQ(testkit::tunnel_held(cloudflare, theirs), as_made) << "after " << after;
        const auto held = cloudflare.state();
        EXPECT_EQ(held["tunnels"].size(), 1u) << "after " << after << ": " << held.dump(1);
        EXPECT_EQ(held["records"], json::array()) << "after " << after << ": " << held.dump(1);
    };

    runs.push_back(
        home.run({"apply", "--resume", install, "--answers", planned.answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 2) << testkit::what_ran(runs.back());
    const auto refused = fmt::format(
        "tunnel \"{}\" already exists and is not this installation's (it carries no token of "
        "this tool); nothing was written into it and it is never deleted: remove or rename it "
        "yourself, or plan another name",
        name);
    std::string row_error;
    for (const auto& row : parsed(runs.back()).value("resources", json::array())) {
        if (row["id"] == "overlay-erp-tunnel" && row["error"].is_string()) {
            row_error = row["error"].get<std::string>();
        }
    }
    EXPECT_NE(row_error.find(refused), std::string::npos) << testkit::what_ran(runs.back());
    const auto resumed_state = home.state(install);
    for (const auto& record : resumed_state["resources"]) {
        if (record["id"] == "overlay-erp-tunnel") {
            EXPECT_EQ(record["status"], "failed") << record;
            EXPECT_FALSE(record.contains("provider_id") && record["provider_id"].is_string())
                << record;
        }
    }
    untouched("the resume");

    runs.push_back(home.run({"census", install, "--answers", planned.answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    const auto census = parsed(runs.back());
    const auto tunnel_id = std::string(testkit::example_account) + "/" + theirs;
    EXPECT_NE(census.dump().find(tunnel_id), std::string::npos) << runs.back().out;
    for (const auto& row : census.value("resources", json::array())) {
        EXPECT_NE(row.value("id", ""), tunnel_id) << "the census counts it: " << runs.back().out;
    }
    untouched("the census");

    runs.push_back(home.run({"teardown", install, "--confirm", install, "--answers",
                             planned.answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 2) << testkit::what_ran(runs.back());
    untouched("the teardown");
    runs.push_back(home.run({"teardown", install, "--confirm", install, "--leave-foreign",
                             "--answers", planned.answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    EXPECT_EQ(parsed(runs.back())["left_under_tag"], 1) << runs.back().out;
    untouched("the teardown that leaves what is foreign");
    EXPECT_EQ(standing_under(fmt::format("/subscriptions/{}/resourceGroups/{}-rg",
                                         fake().subscription(), install)),
              std::vector<std::string>{});
    EXPECT_EQ(everything(runs, home.store.path()).find(secret), std::string::npos);
}

// A resume after a run killed right after its tunnel's create or its configuration's PUT finds
// the tunnel it made when the look-up by name answers an empty first page and the tunnel on the
// second: it finishes that one tunnel, and makes no second; the teardown, whose look-ups by name
// page so too, removes it.
TEST_F(CliAgainstAzureFake, AResumeWhoseTunnelLookUpPagesMakesOneTunnel) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    struct Case {
        std::string name;
        std::string method;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"pagedpost", "POST", "/cfd_tunnel$"},
        {"pagedput", "PUT", "/configurations$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string secret = "cfTOKEN-azure-paged-2Wm5-never-written";
        testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
        testkit::KillProxy proxy({"--upstream", fake().url(), "--cloudflare",
                                  fmt::format("http://127.0.0.1:{}", cloudflare.port())});
        ASSERT_TRUE(proxy.started()) << proxy.log();
        home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = proxy.url() + "/client/v4";
        const testkit::HeldPort box(true);
        const auto planned = planned_tunnel(c.name, secret, box.number());
        ASSERT_FALSE(planned.install.empty());
        const auto& install = planned.install;

        proxy.arm(0, json::array({{{"method", c.method}, {"path", c.path}, {"do", "kill"}}}));
        const auto killed = proxy.run(
            {"apply", planned.plan.string(), "--answers", planned.answers.string(), "--json"},
            home.env());
        ASSERT_TRUE(proxy.counted().value("killed", false)) << testkit::what_ran(killed);
        ASSERT_EQ(cloudflare.state()["tunnels"].size(), 1u) << cloudflare.state().dump(1);

        cloudflare.set_paging({{"empty_first_pages", 1}, {"empty_pages_query", "name="}});
        home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
        const auto before = cloudflare.request_lines().size();
        const auto resumed = home.run(
            {"apply", "--resume", install, "--answers", planned.answers.string(), "--json"});
        ASSERT_EQ(resumed.status, 0) << testkit::what_ran(resumed);
        const auto lines = cloudflare.request_lines();
        const auto paged =
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                          [](const std::string& line) {
                              return line.starts_with("GET /accounts/")
                                     && line.find("/cfd_tunnel?name=") != std::string::npos
                                     && line.ends_with("&page=2");
                          });
        EXPECT_GT(paged, 0) << fmt::format("{}", fmt::join(lines, "\n"));

        const auto held = cloudflare.state();
        ASSERT_EQ(held["tunnels"].size(), 1u) << held.dump(1);
        const auto& tunnel = held["tunnels"][0];
        EXPECT_TRUE(tunnel["deleted_at"].is_null()) << tunnel.dump();
        EXPECT_EQ(tunnel["config"]["ingress"][0]["hostname"], "erp.example.com") << tunnel.dump();
        std::string recorded;
        const auto resumed_state = home.state(install);
        for (const auto& record : resumed_state["resources"]) {
            if (record["id"] == "overlay-erp-tunnel") {
                EXPECT_EQ(record["status"], "created") << record;
                recorded = record.value("provider_id", "");
            }
        }
        EXPECT_EQ(recorded,
                  fmt::format("{}/{}", testkit::example_account, tunnel["id"].get<std::string>()));
        EXPECT_EQ(testkit::tunnel_cname(cloudflare, recorded).empty(), false) << held.dump(1);

        // Every look-up of the teardown by name pages so too.
        const auto down = home.run({"teardown", install, "--confirm", install, "--answers",
                                    planned.answers.string(), "--json"});
        ASSERT_EQ(down.status, 0) << testkit::what_ran(down);
        EXPECT_EQ(parsed(down)["complete"], true) << down.out;
        EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
            << cloudflare.state().dump(1);
    }
}

// A plan written before tunnels carried a token of their own knows its tunnel by the planned name
// (its token is that name): its apply, killed right after the tunnel's create, is finished by the
// resume on that one tunnel, made and found under the planned name alone; the census counts it
// as the installation's and the teardown removes it.
TEST_F(CliAgainstAzureFake, AnEarlierPlansTunnelKnownByItsNameIsStillMadeResumedListedAndRemoved) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-azure-earlier-6Hn3-never-written";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    testkit::KillProxy proxy({"--upstream", fake().url(), "--cloudflare",
                              fmt::format("http://127.0.0.1:{}", cloudflare.port())});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = proxy.url() + "/client/v4";
    const testkit::HeldPort box(true);
    const auto planned = planned_tunnel("earliertun", secret, box.number());
    ASSERT_FALSE(planned.install.empty());
    const auto& install = planned.install;
    const std::string name = "zizizoz-" + install + "-erp-tunnel";
    edit_plan(install, [&](json& step) {
        if (step["id"] == "overlay-erp-tunnel") {
            ASSERT_EQ(step["parameters"]["name"], name) << step;
            step["client_token"] = name;
        }
    });

    proxy.arm(0, json::array({{{"method", "POST"}, {"path", "/cfd_tunnel$"}, {"do", "kill"}}}));
    std::vector<testkit::Outcome> runs;
    runs.push_back(
        proxy.run({"apply", planned.plan.string(), "--answers", planned.answers.string(), "--json"},
                  home.env()));
    ASSERT_TRUE(proxy.counted().value("killed", false)) << testkit::what_ran(runs.back());
    ASSERT_EQ(cloudflare.state()["tunnels"].size(), 1u) << cloudflare.state().dump(1);

    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare.api_url();
    runs.push_back(
        home.run({"apply", "--resume", install, "--answers", planned.answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    const auto held = cloudflare.state();
    ASSERT_EQ(held["tunnels"].size(), 1u) << held.dump(1);
    const auto& tunnel = held["tunnels"][0];
    EXPECT_EQ(tunnel["name"], name) << tunnel.dump();
    EXPECT_EQ(tunnel["config"]["ingress"][0]["hostname"], "erp.example.com") << tunnel.dump();
    const auto tunnel_id =
        fmt::format("{}/{}", testkit::example_account, tunnel["id"].get<std::string>());
    std::string recorded;
    const auto resumed_state = home.state(install);
    for (const auto& record : resumed_state["resources"]) {
        if (record["id"] == "overlay-erp-tunnel") {
            EXPECT_EQ(record["status"], "created") << record;
            recorded = record.value("provider_id", "");
        }
    }
    EXPECT_EQ(recorded, tunnel_id);
    EXPECT_FALSE(testkit::tunnel_cname(cloudflare, recorded).empty()) << held.dump(1);

    runs.push_back(home.run({"census", install, "--answers", planned.answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    const auto census = parsed(runs.back());
    EXPECT_TRUE(std::ranges::any_of(census.value("resources", json::array()), [&](const json& row) {
        return row.value("id", "") == tunnel_id;
    })) << runs.back().out;

    runs.push_back(home.run({"teardown", install, "--confirm", install, "--answers",
                             planned.answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << testkit::what_ran(runs.back());
    EXPECT_EQ(parsed(runs.back())["complete"], true) << runs.back().out;
    EXPECT_EQ(testkit::ingress_of(cloudflare.state(), install)["total"], 0)
        << cloudflare.state().dump(1);
    EXPECT_EQ(everything(runs, home.store.path()).find(secret), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::cli_test
