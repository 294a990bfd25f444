#pragma once

// Small plan/v1 documents for the engine's tests, written the way the plan builder writes
// them (each resource through `Step::to_plan_resource`), so they pass the plan/v1 schema.

#include "resources/references.hpp"
#include "resources/steps.hpp"
#include "store/plan_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {

inline constexpr const char* plan_install = "zizizoz-ab12cd";

// The plan document read into the typed plan the store and the engine take; a document that
// does not read fails the calling test and gives an empty plan.
inline apply::plan_file::Plan typed(const nlohmann::json& plan) {
    auto read = apply::plan_file::plan_from_json(plan);
    if (!read) {
        ADD_FAILURE() << read.error().message();
        return {};
    }
    return std::move(*read);
}

// The token of the n-th step: as the plan builder makes them, fixed at plan time.
inline std::string step_token(const std::string& install, const std::string& step, int n) {
    return fmt::format("{}-{}-{:032x}", install, step, n + 1);
}

// A plan/v1 around the given steps; an adopting step's token is the id it adopts, and every
// other step's, a bucket's among them, is its own (a name is never a token).
inline nlohmann::json plan_of(const std::vector<apply::resources::Step>& steps,
                              const std::string& install = plan_install,
                              const std::string& cloud = "aws") {
    nlohmann::json resources = nlohmann::json::array();
    nlohmann::json order = nlohmann::json::array();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        std::string token = step_token(install, s.id, static_cast<int>(i));
        if (s.adopt && s.adopt->contains("provider_id")) {
            token = (*s.adopt)["provider_id"].get<std::string>();
        }
        resources.push_back(s.to_plan_resource(token));
        order.insert(order.begin(), s.id);
    }
    return nlohmann::json{
        {"schema", "plan/v1"},
        {"install_id", install},
        {"provider", cloud},
        {"region", cloud == "azure" ? "westeurope" : "eu-west-1"},
        {"needs_resolved", nlohmann::json::object()},
        {"alternative", {{"shape", "b"}, {"installable", true}, {"name", "b"}}},
        {"resources", resources},
        {"credentials", nlohmann::json::object()},
        {"zizizoz",
         {{"version", "1.5.7.20"},
          {"artifact_sha256", std::string(64, 'a')},
          {"source", "matrix"}}},
        {"teardown_order", order},
    };
}

// The steps of a shape b box: its security group, machine, data volume and attachment, address
// and association, bucket, readiness and one overlay post-install script.
inline std::vector<apply::resources::Step>
shape_b_steps(const std::string& install = plan_install) {
    using apply::resources::Kind;
    using apply::resources::step;
    namespace ref = apply::resources::references;
    using nlohmann::json;
    return {
        step("security-group", Kind::security_group, json{{"ports", {5432}}}, {}),
        step("instance", Kind::instance,
             json{{"security_group", ref::to("security-group")}, {"user_data", "zizizoz-vm-b"}},
             {"security-group"}, json{{"resource", "ec2-instance"}, {"monthly_cents", 3000}}),
        step("data-volume", Kind::data_volume, json{{"size_gb", 100}}, {"instance"},
             json{{"resource", "ebs-gp3"}, {"monthly_cents", 960}}),
        step("volume-attachment", Kind::volume_attachment,
             json{{"volume", ref::to("data-volume")}, {"instance", ref::to("instance")}},
             {"data-volume", "instance"}),
        step("elastic-ip", Kind::elastic_ip, json::object(), {},
             json{{"resource", "elastic-ip"}, {"monthly_cents", 365}}),
        step("address-association", Kind::address_association,
             json{{"allocation", ref::to("elastic-ip")}, {"instance", ref::to("instance")}},
             {"elastic-ip", "instance"}),
        step("bucket", Kind::bucket, json{{"name", install + "-lake"}}, {},
             json{{"resource", "bucket"}, {"monthly_cents", 120}}),
        step("box-ready", Kind::box_ready,
             json{{"address", ref::to("elastic-ip", "address")}, {"port", 5432}},
             {"address-association"}),
        step("post-install-hello", Kind::post_install,
             json{{"instance", ref::to("instance")},
                  {"script", "echo hello"},
                  {"script_sha256", std::string(64, 'b')},
                  {"idempotency_key", "hello-1"},
                  {"timeout_seconds", 900},
                  {"channel", "ssm"},
                  {"overlay", "drovik"}},
             {"box-ready"}),
    };
}

inline nlohmann::json shape_b_plan(const std::string& install = plan_install) {
    return plan_of(shape_b_steps(install), install);
}

} // namespace dizazuzaviru::testkit
