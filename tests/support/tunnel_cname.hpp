// The census and teardown of an applied installation whose tunnel's configuration no longer
// names the host its CNAME serves (an operator's dashboard edit), checked the same way on either
// cloud: the CNAME is found by the owner comment its create wrote, listed and removed.
#pragma once

#include "cloudflare/cloudflare.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/home.hpp"
#include "support/process.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

// The provider id ("<zone>/<id>") of the CNAME in `fake` that points at the tunnel whose
// provider id is `tunnel` ("<account>/<id>"); empty when there is none.
inline std::string tunnel_cname(const CloudflareFake& fake, const std::string& tunnel) {
    const auto content = tunnel.substr(tunnel.find('/') + 1) + ".cfargotunnel.com";
    for (const auto& record : fake.state().value("records", nlohmann::json::array())) {
        if (record.value("type", "") == "CNAME" && record.value("content", "") == content) {
            return record.value("zone", "") + "/" + record.value("id", "");
        }
    }
    return "";
}

// Puts a configuration that names no host name (everything answered 404) on the tunnel `tunnel`
// at `fake`, through the API with `token`, as an edit in the operator's dashboard would.
inline void unname_tunnel_hosts(const CloudflareFake& fake, const std::string& token,
                                const std::string& tunnel) {
    apply::cloudflare::Cloudflare client(token, {fake.api_url(), fake.host()});
    const auto slash = tunnel.find('/');
    const auto edited = client.call(
        "dashboard PUT cfd_tunnel/{id}/configurations", "PUT",
        fmt::format("/accounts/{}/cfd_tunnel/{}/configurations", tunnel.substr(0, slash),
                    tunnel.substr(slash + 1)),
        nlohmann::json{
            {"config", {{"ingress", nlohmann::json::array({{{"service", "http_status:404"}}})}}}});
    ASSERT_TRUE(edited.has_value()) << edited.error().text();
}

// With the tunnel of step `step` of the applied `install` no longer naming its host: the census
// lists the tunnel's CNAME as a resource of the installation, and the teardown (with `answers`)
// removes it before the tunnel and is complete with nothing left under the tag. The runs come
// back for the caller's own scans; they stop at the first run that failed.
inline std::vector<Outcome> runs_of_an_unnamed_cname(const Home& home, const CloudflareFake& fake,
                                                     const std::string& install,
                                                     const std::filesystem::path& answers,
                                                     const std::string& token,
                                                     const std::string& step) {
    std::string tunnel;
    const auto state = home.state(install);
    for (const auto& record : state["resources"]) {
        if (record.value("id", "") == step) {
            tunnel = record.value("provider_id", "");
        }
    }
    const auto cname = tunnel_cname(fake, tunnel);
    EXPECT_FALSE(cname.empty()) << fake.state().dump(1);
    if (cname.empty()) {
        return {};
    }
    unname_tunnel_hosts(fake, token, tunnel);
    const auto document = [](const Outcome& run) {
        auto doc = nlohmann::json::parse(run.out, nullptr, false);
        return doc.is_object() ? doc : nlohmann::json::object();
    };

    std::vector<Outcome> runs;
    runs.push_back(home.run({"census", install, "--answers", answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 0) << what_ran(runs.back());
    if (runs.back().status != 0) {
        return runs;
    }
    const auto census = document(runs.back());
    bool listed = false;
    for (const auto& row : census.value("resources", nlohmann::json::array())) {
        listed = listed
                 || (row.value("id", "") == cname && row.value("kind", "") == "tunnel-record"
                     && row["tags"].value("dizazuzaviru:resource", "") == step);
    }
    EXPECT_TRUE(listed) << cname << " is not among the census's resources: " << runs.back().out;
    EXPECT_EQ(census.value("foreign", nlohmann::json::array()), nlohmann::json::array())
        << runs.back().out;

    runs.push_back(home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
    EXPECT_EQ(runs.back().status, 0) << what_ran(runs.back());
    if (runs.back().status != 0) {
        return runs;
    }
    const auto torn = document(runs.back());
    EXPECT_EQ(torn.value("complete", false), true) << runs.back().out;
    EXPECT_EQ(torn.value("left_under_tag", -1), 0) << runs.back().out;
    bool removed = false;
    for (const auto& row : torn.value("resources", nlohmann::json::array())) {
        removed = removed
                  || (row.value("provider_id", nlohmann::json()) == cname
                      && row.value("status", "") == "deleted" && row["id"] == step);
    }
    EXPECT_TRUE(removed) << "no row says " << cname << " was deleted: " << runs.back().out;
    EXPECT_EQ(tunnel_cname(fake, tunnel), "") << fake.state().dump(1);
    return runs;
}

} // namespace dizazuzaviru::testkit
