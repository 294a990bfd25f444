#include "upgrade/plan.hpp"

#include "upgrade/steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dizazuzaviru::apply::upgrade {

using nlohmann::json;

namespace {

std::string ingress_note(const Checked& checked) {
    if (checked.ingress_records.empty()) {
        return "the install carries no ingress line; its address is the elastic address, which "
               "the swap never touches";
    }
    return fmt::format("unchanged: the overlay's ingress records ({}) point at the elastic "
                       "address {}, which the swap never touches; no DNS, certificate or tunnel "
                       "change",
                       fmt::join(checked.ingress_records, ", "), checked.elastic_address);
}

} // namespace

json from_block(std::string_view version, const std::optional<plan_file::Plan>& saved_plan) {
    if (auto row = resources::artifact_for(version)) {
        return row->plan_block();
    }
    json block = json::object();
    block["version"] = std::string(version);
    block["artifact_sha256"] = nullptr;
    block["artifact_url"] = nullptr;
    if (saved_plan && saved_plan->zizizoz.version == version) {
        const auto& release = saved_plan->zizizoz;
        block["artifact_sha256"] = release.artifact_sha256;
        block["artifact_url"] = release.artifact_url ? json(*release.artifact_url) : json(nullptr);
    }
    return block;
}

json& upgrades_mut(json& state) {
    json& upgrades = state["upgrades"];
    if (!upgrades.is_array()) {
        upgrades = json::array();
    }
    return upgrades;
}

std::expected<json, error::Error> plan(const state::State& state,
                                       const std::optional<plan_file::Plan>& saved_plan,
                                       std::string_view target) {
    auto checked = check(state, target);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const std::uint64_t done = checked->resume.value_or(0);
    json steps = json::array();
    for (const auto& row : step_table()) {
        json step = json::object();
        step["id"] = row.id;
        step["n"] = row.n;
        step["on"] = to_text(row.on);
        step["resumed"] = checked->resume.has_value() && static_cast<std::uint64_t>(row.n) <= done;
        step["reversible"] = row.reversible;
        step["serving"] = row.serving;
        step["timeout_seconds"] = row.timeout_seconds;
        step["what"] = row.what;
        steps.push_back(std::move(step));
    }
    json doc = json::object();
    doc["address"] = checked->readiness_id;
    doc["dry_run"] = true;
    doc["elastic_ip"] = checked->elastic_address;
    doc["expected_downtime"] = {{"basis", expected_downtime_basis},
                                {"seconds", expected_downtime_seconds}};
    doc["from"] = from_block(checked->from_version, saved_plan);
    doc["ingress"] = {{"note", ingress_note(*checked)},
                      {"records", checked->ingress_records},
                      {"unchanged", true}};
    doc["install_id"] = checked->install_id;
    doc["instance"] = checked->instance;
    doc["live_command"] = fmt::format("dizazuzaviru upgrade --state <state.json> --to {} --yes",
                                      checked->target.version);
    doc["migrate"] = {
        {"command", "zizizoz estate migrate --data-dir /var/lib/zizizoz"},
        {"target",
         fmt::format("the uniform-schema version the {} build ships (`--to`'s default: an "
                     "integer, not an ZizizOZ release); ERP spec \u00a716's driver, one row per "
                     "estate tenant, a refused row named and never the end of the pass",
                     checked->target.version)}};
    doc["non_reversible_step"] = non_reversible_step;
    doc["not_in_this_row"] =
        "shape (a)'s swap (second); shape (c)'s per-tenant swap across instances (1.1's)";
    doc["provider"] = state.provider ? json(*state.provider) : json(nullptr);
    doc["region"] = state.region ? json(*state.region) : json(nullptr);
    doc["resumes_at_step"] = checked->resume ? json(*checked->resume + 1) : json(nullptr);
    doc["schema"] = "upgrade-plan/v1";
    doc["shape"] = "b";
    doc["steps"] = std::move(steps);
    doc["to"] = checked->target.plan_block();
    return doc;
}

} // namespace dizazuzaviru::apply::upgrade
