// The runs of an installation of two tunnels with two tokens (`testoverlays::two_tunnels`)
// through apply, census and teardown, checked the same way on either cloud: every Cloudflare
// request goes with the token of the step whose resource it concerns.
#pragma once

#include "support/cloudflare_fake.hpp"
#include "support/home.hpp"
#include "support/overlays.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// Applies `plan` (ready to apply) of `install` with `answers`, then lists and tears it down,
// checking that each run used both tokens and no other, that the census lists both tunnels, and
// that the teardown is complete and leaves neither tunnel nor record at `fake`. The runs come
// back for the caller's own scans of what was shown and written; they stop at the first run that
// failed.
inline std::vector<Outcome>
runs_of_two_tunnels(const Home& home, const CloudflareFake& fake, const std::string& install,
                    const std::filesystem::path& plan, const std::filesystem::path& answers,
                    const std::string& token_a, const std::string& token_b) {
    // The bearer tokens of the requests since `from`.
    const auto bearers = [&fake](std::size_t from) {
        std::set<std::string> out;
        const auto requests = fake.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            out.insert(requests[i]["headers"].value("authorization", ""));
        }
        return out;
    };
    // The run's document, or an empty object when it printed none (the checks then fail).
    const auto document = [](const Outcome& run) {
        auto doc = nlohmann::json::parse(run.out, nullptr, false);
        return doc.is_object() ? doc : nlohmann::json::object();
    };
    const std::set<std::string> both = {"Bearer " + token_a, "Bearer " + token_b};

    std::vector<Outcome> runs;
    runs.push_back(home.run({"apply", plan.string(), "--answers", answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    if (runs.back().status != 0) {
        return runs;
    }
    EXPECT_EQ(bearers(0), both);
    std::map<std::string, std::string> ids;
    const auto state = home.state(install);
    for (const auto& record : state["resources"]) {
        ids[record["id"].get<std::string>()] = record.value("provider_id", "");
    }
    const auto id_a = ids["overlay-" + testoverlays::tunnel_a.row];
    const auto id_b = ids["overlay-" + testoverlays::tunnel_b.row];
    EXPECT_TRUE(id_a.starts_with(testoverlays::tunnel_a.account + "/")) << id_a;
    EXPECT_TRUE(id_b.starts_with(testoverlays::tunnel_b.account + "/")) << id_b;

    auto from = fake.requests().size();
    runs.push_back(home.run({"census", install, "--answers", answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err;
    if (runs.back().status != 0) {
        return runs;
    }
    const auto census = document(runs.back());
    EXPECT_EQ(census.value("unread", nlohmann::json()), nlohmann::json::array()) << runs.back().out;
    std::set<std::string> listed;
    for (const auto& row : census.value("resources", nlohmann::json::array())) {
        if (row.value("kind", "") == "tunnel") {
            listed.insert(row.value("id", ""));
        }
    }
    EXPECT_EQ(listed, (std::set<std::string>{id_a, id_b})) << runs.back().out;
    EXPECT_EQ(bearers(from), both);

    from = fake.requests().size();
    runs.push_back(home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    if (runs.back().status != 0) {
        return runs;
    }
    EXPECT_EQ(document(runs.back()).value("complete", false), true) << runs.back().out;
    EXPECT_EQ(bearers(from), both);
    const auto left = fake.state();
    for (const auto& tunnel : left.value("tunnels", nlohmann::json::array())) {
        EXPECT_FALSE(tunnel.value("deleted_at", nlohmann::json()).is_null()) << tunnel;
    }
    EXPECT_EQ(left.value("records", nlohmann::json()), nlohmann::json::array()) << left.dump(1);
    return runs;
}

} // namespace dizazuzaviru::testkit
