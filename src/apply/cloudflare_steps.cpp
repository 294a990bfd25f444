#include "apply/cloudflare_steps.hpp"

#include "resources/json_read.hpp"

namespace dizazuzaviru::apply {

std::vector<provider::CloudflareStep>
cloudflare_steps_of(const plan_file::Plan& plan, const std::vector<state::Record>& records) {
    std::vector<provider::CloudflareStep> out;
    for (const auto& resource : plan.resources) {
        if (resource.kind != resources::Kind::tunnel
            && resource.kind != resources::Kind::tunnel_record) {
            continue;
        }
        const auto& secret = resources::json_read::at(resource.parameters, "token");
        if (!secret.is_string() || secret.get_ref<const std::string&>().empty()) {
            continue;
        }
        provider::CloudflareStep step;
        step.step = resource.id;
        step.client_token = resource.client_token;
        step.secret = secret.get<std::string>();
        if (const auto& name = resources::json_read::at(resource.parameters, "name");
            name.is_string()) {
            step.name = name.get<std::string>();
        }
        for (const auto& record : records) {
            if (record.id != resource.id) {
                continue;
            }
            // The engine probes with the record's token once it has one.
            if (record.token && !record.token->empty()) {
                step.client_token = *record.token;
            }
            if (record.provider_id) {
                step.provider_ids.push_back(*record.provider_id);
            }
            step.provider_ids.insert(step.provider_ids.end(), record.leftover_ids.begin(),
                                     record.leftover_ids.end());
        }
        out.push_back(std::move(step));
    }
    return out;
}

} // namespace dizazuzaviru::apply
